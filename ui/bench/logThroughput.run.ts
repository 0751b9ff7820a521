// A stand-in backend floods an open log panel with "log-line" events (10,000 a second for 10 s)
// and the page's frame times, kept lines and heap are measured. The peer is the same panel, open
// on the same app, for the same time without events, measured in turns with the flooded one: the
// figures are printed as ratios to it, beside the machine's load average.

import { loadavg } from "node:os";
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { installBackend, makeApp, makeConfig, makeSummary, snapshot, type FakeBackend } from "../browser-tests/fixtures";
import { openPage, useBrowser } from "../browser-tests/harness";

const RATE_PER_SECOND = Number(process.env.ORVEL_BENCH_RATE ?? 10_000);
const SECONDS = Number(process.env.ORVEL_BENCH_SECONDS ?? 10);
/** The flood comes in this many parts, each followed or preceded by the peer's. */
const SEGMENTS = 4;

const env = useBrowser(beforeAll, afterAll);

interface Run {
  frames: number[];
  dispatched: number;
  linesKept: number;
  linesInDom: number;
  maxUpdatesPerFrame: number;
  heapMid: number;
  heapEnd: number;
}

async function heapUsed(page: Page): Promise<number> {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("HeapProfiler.collectGarbage");
  const { usedSize } = (await cdp.send("Runtime.getHeapUsage")) as { usedSize: number };
  await cdp.detach();
  return usedSize;
}

// Runs in the page: records frame intervals and DOM update batches per frame while an emitter
// dispatches `rate` events a second in 10 ms ticks.
function measureInPage([rate, seconds, emit]: [number, number, boolean]): Promise<{ frames: number[]; dispatched: number; maxUpdatesPerFrame: number }> {
  const shell = (window as unknown as { __ORVEL__: { __dispatch(name: string, payload: unknown): void } }).__ORVEL__;
  const frames: number[] = [];
  let updatesThisFrame = 0;
  let maxUpdatesPerFrame = 0;
  const list = document.querySelector("[data-testid=log-lines]")!;
  const observer = new MutationObserver(() => updatesThisFrame++);
  observer.observe(list, { childList: true, subtree: true, characterData: true });
  let dispatched = 0;
  let last = performance.now();
  const start = last;
  return new Promise((done) => {
    const perTick = rate / 100;
    const ticker = emit
      ? window.setInterval(() => {
          const due = Math.min(rate * seconds, Math.floor(((performance.now() - start) / 1000) * rate));
          for (let n = Math.max(dispatched, due - perTick * 5); dispatched < due; n++) {
            shell.__dispatch("log-line", { appId: "web", mode: "dev", stream: dispatched % 7 === 0 ? "stderr" : "stdout", text: `\u001b[36mGET\u001b[0m /api/items/${dispatched} 200 in ${dispatched % 97} ms` });
            dispatched++;
          }
        }, 10)
      : 0;
    const frame = (now: number) => {
      frames.push(now - last);
      last = now;
      maxUpdatesPerFrame = Math.max(maxUpdatesPerFrame, updatesThisFrame);
      updatesThisFrame = 0;
      if (now - start < seconds * 1000) requestAnimationFrame(frame);
      else {
        window.clearInterval(ticker);
        observer.disconnect();
        done({ frames: frames.slice(1), dispatched, maxUpdatesPerFrame });
      }
    };
    requestAnimationFrame(frame);
  });
}

interface Panel {
  page: Page;
  run: Run;
}

async function openPanel(): Promise<Panel> {
  const state: FakeBackend = {
    config: makeConfig([makeApp("web", { name: "web", port: 5173 })], { logPanelOpen: true, logPanelAppId: "web", logPanelTab: "dev" }),
    summary: makeSummary(),
    snapshots: [snapshot("web", "dev", { port: 5173 })],
  };
  const { page } = await openPage(env.browser, env.url, {
    width: 960,
    height: 720,
    setup: (s) => installBackend(s, state).config && s.handle("get_logs", () => []),
  });
  await page.getByText("Waiting for output…").waitFor();
  return { page, run: { frames: [], dispatched: 0, linesKept: 0, linesInDom: 0, maxUpdatesPerFrame: 0, heapMid: 0, heapEnd: 0 } };
}

async function segment(panel: Panel, seconds: number, emit: boolean): Promise<void> {
  const part = await panel.page.evaluate(measureInPage, [RATE_PER_SECOND, seconds, emit] as [number, number, boolean]);
  panel.run.frames.push(...part.frames);
  panel.run.dispatched += part.dispatched;
  panel.run.maxUpdatesPerFrame = Math.max(panel.run.maxUpdatesPerFrame, part.maxUpdatesPerFrame);
}

async function finish(panel: Panel): Promise<Run> {
  // The last batch lands with the next frame.
  await panel.page.waitForTimeout(300);
  panel.run.heapEnd = await heapUsed(panel.page);
  panel.run.linesKept = Number(await panel.page.getByTestId("log-lines").getAttribute("data-line-count"));
  panel.run.linesInDom = await panel.page.locator("[data-log-line]").count();
  await panel.page.context().close();
  return panel.run;
}

const quantile = (values: number[], q: number) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
const mb = (bytes: number) => (bytes / 1024 / 1024).toFixed(1);

test(`log panel under ${RATE_PER_SECOND} lines/s for ${SECONDS} s`, async () => {
  // The flooded panel and its idle peer take turns, so that the machine's load falls on both.
  const idlePanel = await openPanel();
  const loadPanel = await openPanel();
  const load: number[] = [loadavg()[0]];
  const step = SECONDS / SEGMENTS;
  for (let n = 0; n < SEGMENTS; n++) {
    for (const emit of n % 2 === 0 ? [false, true] : [true, false]) await segment(emit ? loadPanel : idlePanel, step, emit);
    if (n === SEGMENTS / 2 - 1) {
      idlePanel.run.heapMid = await heapUsed(idlePanel.page);
      loadPanel.run.heapMid = await heapUsed(loadPanel.page);
    }
  }
  load.push(loadavg()[0]);
  const idle = await finish(idlePanel);
  const flooded = await finish(loadPanel);
  console.log(`load average (1 min) at start and end: ${load.map((l) => l.toFixed(2)).join(", ")}`);
  const row = (name: string, r: Run) =>
    `${name.padEnd(6)} frames ${String(r.frames.length).padStart(4)}  median ${quantile(r.frames, 0.5).toFixed(1)} ms  p95 ${quantile(r.frames, 0.95).toFixed(1)} ms  ` +
    `max ${Math.max(...r.frames).toFixed(1)} ms  dispatched ${r.dispatched}  kept ${r.linesKept}  in DOM ${r.linesInDom}  ` +
    `DOM batches/frame max ${r.maxUpdatesPerFrame}  heap mid ${mb(r.heapMid)} MB end ${mb(r.heapEnd)} MB`;
  console.log(row("idle", idle));
  console.log(row("load", flooded));
  console.log(
    `ratio load/idle: median ${(quantile(flooded.frames, 0.5) / quantile(idle.frames, 0.5)).toFixed(2)}  p95 ${(quantile(flooded.frames, 0.95) / quantile(idle.frames, 0.95)).toFixed(2)}  ` +
      `frames ${(flooded.frames.length / idle.frames.length).toFixed(2)}  heap end ${(flooded.heapEnd / idle.heapEnd).toFixed(2)}  heap end/mid under load ${(flooded.heapEnd / flooded.heapMid).toFixed(2)}`,
  );
  // Correctness only: every event arrived and the page kept what the store keeps.
  expect(flooded.dispatched).toBe(RATE_PER_SECOND * SECONDS);
  expect(flooded.linesKept).toBeLessThanOrEqual(5000);
  expect(flooded.linesInDom).toBeLessThan(200);
});
