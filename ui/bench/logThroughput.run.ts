// A stand-in backend floods an open log panel with "log-line" events (10,000 a second for 10 s)
// and the page's frame times, kept lines and heap are measured. The peer is the same panel, open
// on the same app, for the same time without events: the figures are printed as ratios to it.

import { afterAll, beforeAll, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { installBackend, makeApp, makeConfig, makeSummary, snapshot, type FakeBackend } from "../browser-tests/fixtures";
import { openPage, useBrowser } from "../browser-tests/harness";

const RATE_PER_SECOND = Number(process.env.ORVEL_BENCH_RATE ?? 10_000);
const SECONDS = Number(process.env.ORVEL_BENCH_SECONDS ?? 10);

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

async function run(emit: boolean): Promise<Run> {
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
  const half = page.evaluate(measureInPage, [RATE_PER_SECOND, SECONDS / 2, emit] as [number, number, boolean]);
  const first = await half;
  const heapMid = await heapUsed(page);
  const second = await page.evaluate(measureInPage, [RATE_PER_SECOND, SECONDS / 2, emit] as [number, number, boolean]);
  // The last batch lands with the next frame.
  await page.waitForTimeout(300);
  const heapEnd = await heapUsed(page);
  const linesKept = Number(await page.getByTestId("log-lines").getAttribute("data-line-count"));
  const linesInDom = await page.locator("[data-log-line]").count();
  await page.context().close();
  return {
    frames: [...first.frames, ...second.frames],
    dispatched: first.dispatched + second.dispatched,
    linesKept,
    linesInDom,
    maxUpdatesPerFrame: Math.max(first.maxUpdatesPerFrame, second.maxUpdatesPerFrame),
    heapMid,
    heapEnd,
  };
}

const quantile = (values: number[], q: number) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
const mb = (bytes: number) => (bytes / 1024 / 1024).toFixed(1);

test(`log panel under ${RATE_PER_SECOND} lines/s for ${SECONDS} s`, async () => {
  const idle = await run(false);
  const load = await run(true);
  const row = (name: string, r: Run) =>
    `${name.padEnd(6)} frames ${String(r.frames.length).padStart(4)}  median ${quantile(r.frames, 0.5).toFixed(1)} ms  p95 ${quantile(r.frames, 0.95).toFixed(1)} ms  ` +
    `max ${Math.max(...r.frames).toFixed(1)} ms  dispatched ${r.dispatched}  kept ${r.linesKept}  in DOM ${r.linesInDom}  ` +
    `DOM batches/frame max ${r.maxUpdatesPerFrame}  heap mid ${mb(r.heapMid)} MB end ${mb(r.heapEnd)} MB`;
  console.log(row("idle", idle));
  console.log(row("load", load));
  console.log(
    `ratio load/idle: median ${(quantile(load.frames, 0.5) / quantile(idle.frames, 0.5)).toFixed(2)}  p95 ${(quantile(load.frames, 0.95) / quantile(idle.frames, 0.95)).toFixed(2)}  ` +
      `frames ${(load.frames.length / idle.frames.length).toFixed(2)}  heap end ${(load.heapEnd / idle.heapEnd).toFixed(2)}  heap end/mid under load ${(load.heapEnd / load.heapMid).toFixed(2)}`,
  );
  // Correctness only: every event arrived and the page kept what the store keeps.
  expect(load.dispatched).toBe(RATE_PER_SECOND * SECONDS);
  expect(load.linesKept).toBeLessThanOrEqual(5000);
  expect(load.linesInDom).toBeLessThan(200);
});
