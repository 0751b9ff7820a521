// The popover with 200 apps (100 running) in Chromium: the page's time for one refresh cycle (the
// monitoring answer reaching the page -> the next frame painted) and for one keystroke in the
// search field (input event -> painted), and the renderer's script time over each. Prints the
// median and the 95th percentile, and the same for a popover with 20 apps measured in turns with it
// in the same run (with the ratio), beside the machine's load average; no assertion.

import { afterAll, beforeAll, test } from "vitest";
import type { Page } from "playwright-core";
import { loadavg } from "node:os";
import { openPage, useBrowser, type StandInShell } from "../browser-tests/harness";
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
    ` (${samples.length} samples; 20 apps: median ${quantile(peer, 0.5).toFixed(2)} ms, p95 ${quantile(peer, 0.95).toFixed(2)} ms;` +
    ` ${(median / quantile(peer, 0.5)).toFixed(1)}x)`
  );
}

interface Sample extends Probe {
  /** The renderer's script time over the same stretch, as its performance counters tell. */
  script: number;
}

interface Popover {
  state: FakeBackend;
  page: Page;
  shell: StandInShell;
  scriptSeconds(): Promise<number>;
  refresh: Sample[];
  keys: Sample[];
}

async function openPopover(scale: number): Promise<Popover> {
  const state = backend(scale);
  const { page, shell } = await openPage(chromium.browser, chromium.url, { setup: (s) => installBackend(s, state) });
  state.snapshots = runningSnapshots(state, 0);
  await page.locator('[data-app-id="mono0-pkg-0"]').waitFor();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const scriptSeconds = async () => {
    const { metrics } = (await cdp.send("Performance.getMetrics")) as { metrics: Array<{ name: string; value: number }> };
    return metrics.find((m) => m.name === "ScriptDuration")?.value ?? 0;
  };
  return { state, page, shell, scriptSeconds, refresh: [], keys: [] };
}

async function sample(popover: Popover, start: "answer" | "mark", act: () => Promise<unknown>): Promise<Sample> {
  const before = await popover.scriptSeconds();
  await armProbe(popover.page, start);
  await act();
  const probe = await probeResult(popover.page);
  const script = ((await popover.scriptSeconds()) - before) * 1000;
  // Let the page settle so rounds do not overlap.
  await popover.page.waitForTimeout(20);
  return { ...probe, script };
}

// Each text changes what the list shows, so every keystroke has work to do.
const TEXTS = ["pkg-1", "service-01", "mono3", "", "service-09", "pkg-7", "mono", "service-1"];

async function typeText(page: Page, value: string): Promise<void> {
  await page.evaluate((text) => {
    const input = document.querySelector<HTMLInputElement>('input[type="search"]')!;
    (window as unknown as { __orvelMark: number }).__orvelMark = performance.now();
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    setter.call(input, text);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  }, value);
}

test("popover with 200 apps, 100 running, against the same popover with 20 apps", async () => {
  // Both popovers are measured round by round, in turns, so that the machine's load falls on both.
  const peer = await openPopover(1);
  const big = await openPopover(10);
  const load: number[] = [loadavg()[0]];
  for (let round = 1; round <= ROUNDS; round += 1) {
    for (const popover of round % 2 === 0 ? [peer, big] : [big, peer]) {
      popover.state.snapshots = runningSnapshots(popover.state, round);
      popover.refresh.push(await sample(popover, "answer", () => popover.shell.emit("process-exited", { appId: "x", mode: "dev" })));
    }
  }
  load.push(loadavg()[0]);
  for (const popover of [peer, big]) await popover.page.getByPlaceholder("Search apps…").focus();
  for (let round = 0; round < ROUNDS; round += 1) {
    for (const popover of round % 2 === 0 ? [peer, big] : [big, peer]) {
      popover.keys.push(await sample(popover, "mark", () => typeText(popover.page, TEXTS[round % TEXTS.length])));
    }
  }
  load.push(loadavg()[0]);
  for (const popover of [peer, big]) await popover.page.context().close();

  console.log(`load average (1 min) at start, after the refreshes, at the end: ${load.map((l) => l.toFixed(2)).join(", ")}`);
  const line = (title: string, pick: (p: Popover) => number[]) => console.log(`${title} ${stats(pick(big), pick(peer))}`);
  line("refresh cycle, script time:           ", (p) => p.refresh.map((s) => s.script));
  line("refresh cycle, answer -> laid out:    ", (p) => p.refresh.map((s) => s.work));
  line("refresh cycle, answer -> next frame:  ", (p) => p.refresh.map((s) => s.frame));
  line("search keystroke, script time:        ", (p) => p.keys.map((s) => s.script));
  line("search keystroke, input -> laid out:  ", (p) => p.keys.map((s) => s.work));
  line("search keystroke, input -> next frame:", (p) => p.keys.map((s) => s.frame));
});
