// The popover with 200 apps (100 running) in Chromium: the page's time for one refresh cycle (the
// monitoring answer reaching the page -> the next frame painted) and for one keystroke in the
// search field (input event -> painted). Prints the median and the 95th percentile, and the
// ratio to the same popover with 20 apps measured in the same run; no assertion.

import { afterAll, beforeAll, test } from "vitest";
import type { Page } from "playwright-core";
import { openPage, useBrowser } from "../browser-tests/harness";
import { groupApps, installBackend, makeApp, makeConfig, makeSummary, snapshot, type FakeBackend } from "../browser-tests/fixtures";

const ROUNDS = Number(process.env.ORVEL_BENCH_ROUNDS ?? 60);
const chromium = useBrowser(beforeAll, afterAll);

/** `scale` 10 gives 10 groups of 10 and 100 single apps; 1 gives the same shape at 20 apps. */
function backend(scale: number): FakeBackend {
  const apps = [
    ...Array.from({ length: scale }, (_, g) => groupApps(`/src/mono${g}`, Array.from({ length: 10 }, (_, i) => `pkg-${i}`))).flat(),
    ...Array.from({ length: 10 * scale }, (_, i) => makeApp(`service-${String(i).padStart(3, "0")}`, { port: 3000 + i })),
  ];
  return { config: makeConfig(apps), summary: makeSummary({ totalApps: 200 }), snapshots: [] };
}

function runningSnapshots(state: FakeBackend, round: number) {
  return state.config.apps.filter((_, i) => i % 2 === 0).map((app, i) =>
    snapshot(app.id, "dev", { port: 4000 + i, stats: { cpuPercent: (round * 7 + i) % 100, memoryBytes: (round + i) * 1_048_576, portOpen: true } }),
  );
}

interface Probe {
  /** Both answers in (or the keystroke) -> the DOM updated and laid out: script, style and layout. */
  work: number;
  /** Start -> the end of the next painted frame (includes waiting for the frame). */
  frame: number;
}

/** Arms a page-side probe: it ends at the first DOM change after `start`, forced through layout. */
const armProbe = (page: Page, start: "answer" | "mark") =>
  page.evaluate((from) => {
    const w = window as unknown as { __orvelAnsweredAt: Record<string, number>; __orvelMark: number; __orvelProbe: Promise<Probe> };
    w.__orvelProbe = new Promise<Probe>((resolve) => {
      // A refresh starts rendering once both of its answers are in.
      const began = () =>
        from === "answer" ? Math.max(w.__orvelAnsweredAt.get_monitoring_state, w.__orvelAnsweredAt.get_config) : w.__orvelMark;
      const observer = new MutationObserver(() => {
        observer.disconnect();
        void document.body.offsetHeight;
        const work = performance.now() - began();
        requestAnimationFrame(() => {
          // A message posted from the frame callback runs once that frame has been painted.
          const channel = new MessageChannel();
          channel.port1.onmessage = () => resolve({ work, frame: performance.now() - began() });
          channel.port2.postMessage(null);
        });
      });
      observer.observe(document.getElementById("root")!, { subtree: true, childList: true, characterData: true, attributes: true });
    });
  }, start);

const probeResult = (page: Page) => page.evaluate(() => (window as unknown as { __orvelProbe: Promise<Probe> }).__orvelProbe);

const quantile = (samples: number[], q: number) => {
  const sorted = [...samples].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};

function stats(samples: number[], peer: number[]) {
  const median = quantile(samples, 0.5);
  return (
    `median ${median.toFixed(2)} ms, p95 ${quantile(samples, 0.95).toFixed(2)} ms` +
    ` (${samples.length} samples; ${(median / quantile(peer, 0.5)).toFixed(1)}x the 20-app popover)`
  );
}

async function measure(scale: number): Promise<{ refresh: Probe[]; keys: Probe[] }> {
  const state = backend(scale);
  const { page, shell } = await openPage(chromium.browser, chromium.url, { setup: (s) => installBackend(s, state) });
  state.snapshots = runningSnapshots(state, 0);
  await page.locator(`[data-app-id="service-${String(10 * scale - 1).padStart(3, "0")}"]`).waitFor();

  const refresh: Probe[] = [];
  for (let round = 1; round <= ROUNDS; round += 1) {
    state.snapshots = runningSnapshots(state, round);
    await armProbe(page, "answer");
    await shell.emit("process-exited", { appId: "x", mode: "dev" });
    refresh.push(await probeResult(page));
    // Let the page settle so rounds do not overlap.
    await page.waitForTimeout(20);
  }

  const search = page.getByPlaceholder("Search apps…");
  await search.focus();
  const keys: Probe[] = [];
  // Each text changes what the list shows, so every keystroke has work to do.
  const texts = ["pkg-1", "service-01", "mono3", "", "service-09", "pkg-7", "mono", "service-1"];
  for (let round = 0; round < ROUNDS; round += 1) {
    await armProbe(page, "mark");
    await page.evaluate((value) => {
      const input = document.querySelector<HTMLInputElement>('input[type="search"]')!;
      (window as unknown as { __orvelMark: number }).__orvelMark = performance.now();
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      setter.call(input, value);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    }, texts[round % texts.length]);
    keys.push(await probeResult(page));
    await page.waitForTimeout(20);
  }

  await page.context().close();
  return { refresh, keys };
}

test("popover with 200 apps, 100 running, against the same popover with 20 apps", async () => {
  const peer = await measure(1);
  const big = await measure(10);
  const line = (title: string, pick: (r: { refresh: Probe[]; keys: Probe[] }) => number[]) =>
    console.log(`${title} ${stats(pick(big), pick(peer))}`);
  line("refresh cycle, answer -> laid out:    ", (r) => r.refresh.map((p) => p.work));
  line("refresh cycle, answer -> next frame:  ", (r) => r.refresh.map((p) => p.frame));
  line("search keystroke, input -> laid out:  ", (r) => r.keys.map((p) => p.work));
  line("search keystroke, input -> next frame:", (r) => r.keys.map((p) => p.frame));
});
