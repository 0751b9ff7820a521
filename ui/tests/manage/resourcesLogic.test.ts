import { act, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { SystemSummary } from "../../src/api/types";
import { makeSummary } from "../../browser-tests/fixtures";
import { clearAllCaches, type ClearAllDeps, type ClearStepEvent } from "../../src/features/resources/clearAll";
import { nextProgress, progressBarPercent, progressMessage, type ClearEvent, type ClearProgress } from "../../src/features/resources/clearProgress";
import { HistoryTracker, appendSample } from "../../src/features/resources/history";
import { buildMetricCards } from "../../src/features/resources/metricCards";
import { sparklinePaths } from "../../src/features/resources/sparkline";
import { useHistory } from "../../src/features/resources/useHistory";
import { announceRefreshed } from "../../src/lib/refreshPulse";

describe("history", () => {
  it("keeps the newest 48 samples", () => {
    let history: number[] = [];
    for (let i = 1; i <= 50; i += 1) history = appendSample(history, i);
    expect(history).toHaveLength(48);
    expect(history[0]).toBe(3);
    expect(history.at(-1)).toBe(50);
  });

  it.each([
    // steps: a number or null updates the value, "t" is a 2 s tick
    [[5], [5]],
    [[5, "t", "t"], [5, 5, 5]],
    [[5, 7, "t"], [5, 7]], // a change between ticks is not sampled until the tick
    [[5, 7, 9, "t"], [5, 9]],
    [[5, "t", null], []],
    [[null, "t", "t"], []],
    [[5, null, 3, "t"], [3, 3]], // becoming available again starts afresh
  ] as const)("%j -> %j", (steps, expected) => {
    const tracker = new HistoryTracker();
    for (const step of steps) {
      if (step === "t") tracker.tick();
      else tracker.update(step);
    }
    expect(tracker.history).toEqual(expected);
  });
});

describe("useHistory", () => {
  afterEach(() => vi.useRealTimers());
  const refreshAfter = (ms: number) =>
    act(() => {
      vi.advanceTimersByTime(ms);
      announceRefreshed();
    });

  it("samples on availability and with the refreshes after, and empties when the value goes away", () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "setInterval", "Date", "performance"] });
    const { result, rerender } = renderHook(({ value }: { value: number | null }) => useHistory(value), {
      initialProps: { value: null as number | null },
    });
    refreshAfter(2_000);
    expect(result.current).toEqual([]);
    rerender({ value: 5 });
    expect(result.current).toEqual([5]);
    rerender({ value: 7 });
    refreshAfter(1_000); // a refresh asked for by an event, too soon for a sample of its own
    expect(result.current).toEqual([5]);
    refreshAfter(1_000);
    expect(result.current).toEqual([5, 7]);
    for (let i = 0; i < 60; i += 1) refreshAfter(2_000);
    expect(result.current).toHaveLength(48);
    rerender({ value: null });
    expect(result.current).toEqual([]);
    refreshAfter(2_000);
    expect(result.current).toEqual([]);
  });

  it("takes a refreshed value and the samples of every history in the refresh's render", () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "setInterval", "Date", "performance"] });
    let renders = 0;
    let values = { a: 1, b: 2 };
    const { result, rerender } = renderHook(() => {
      renders += 1;
      return [useHistory(values.a), useHistory(values.b)];
    });
    const before = renders;
    act(() => {
      vi.advanceTimersByTime(2_000);
      // As the refresh hands it over: the new state and the pulse in one turn.
      values = { a: 10, b: 20 };
      rerender();
      announceRefreshed();
    });
    expect(result.current).toEqual([
      [1, 10],
      [2, 20],
    ]);
    // The samples are taken in the refreshed render itself: no second render follows it.
    expect(renders - before).toBe(1);
  });

  it("takes no samples while the page is hidden", () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "setInterval", "Date", "performance"] });
    const visibility = vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    try {
      const { result } = renderHook(() => useHistory(4));
      act(() => void document.dispatchEvent(new Event("visibilitychange")));
      refreshAfter(2_000);
      expect(result.current).toEqual([4]);
      visibility.mockReturnValue("visible");
      act(() => void document.dispatchEvent(new Event("visibilitychange")));
      refreshAfter(2_000);
      expect(result.current).toEqual([4, 4]);
    } finally {
      visibility.mockRestore();
    }
  });
});

describe("sparkline", () => {
  const ys = (line: string) => line.slice(1).split(" L").map((p) => Number(p.split(",")[1]));
  const xs = (line: string) => line.slice(1).split(" L").map((p) => Number(p.split(",")[0]));

  it.each([
    // samples, maximum, expected y values (40 - 3.2 - fraction * 33.6)
    [[0, 50, 100], 100, [36.8, 20, 3.2]],
    [[0.01, 0], 100, [36.8 - 0.06 * 33.6, 36.8]], // tiny positive values stay 6% up
    [[200], 100, [3.2, 3.2]], // clamped to the top; one sample is drawn twice
    [[2, 4], undefined, [20, 3.2]], // without a maximum the largest sample is the top
    [[0, 0], undefined, [36.8, 36.8]],
  ])("%j with max %j", (samples, max, expected) => {
    const paths = sparklinePaths(samples, max)!;
    ys(paths.line).forEach((y, i) => expect(y).toBeCloseTo(expected[i], 2));
  });

  it("spreads samples across the width with two decimals and closes the area on the baseline", () => {
    const paths = sparklinePaths([1, 2, 3, 4], 4)!;
    expect(xs(paths.line)).toEqual([0, 40, 80, 120]);
    expect(paths.line).toBe("M0.00,28.40 L40.00,20.00 L80.00,11.60 L120.00,3.20");
    expect(paths.area).toBe("M0.00,40.00 L0.00,28.40 L40.00,20.00 L80.00,11.60 L120.00,3.20 L120.00,40.00 Z");
  });

  it("draws nothing without samples", () => {
    expect(sparklinePaths([], 1)).toBeNull();
  });
});

const summary = (over: Partial<SystemSummary> = {}) => makeSummary({ cacheSizeReady: false, ...over });

describe("metric cards", () => {
  const empty = { running: [], cpu: [], mem: [], cache: [] };

  it("shows values with the formatters and scales each chart by its own rule", () => {
    const cards = buildMetricCards(
      summary({ runningCount: 1, totalApps: 4, totalCpuPercent: 12.345, totalMemoryBytes: 300 * 1024 * 1024, totalCacheBytes: 2048, cacheSizeReady: true }),
      { running: [0.25], cpu: [150, 20], mem: [100, 500], cache: [0.5] },
    );
    expect(cards.map((c) => [c.label, c.value, c.chartMax])).toEqual([
      ["Running", "1/4", 1],
      ["CPU", "12.3%", 150],
      ["MEM", "300.0 MB", 500],
      ["Cache", "2 KB", 1],
    ]);
  });

  it("shows 0/0 and waits for the cache sizes", () => {
    const cards = buildMetricCards(summary(), empty);
    expect(cards[0].value).toBe("0/0");
    expect(cards[3].value).toBe("…");
    expect(cards[3].chartMax).toBe(1);
  });

  it.each([
    ["cpu", [true, false]],
    ["memory", [false, true]],
    ["both", [true, true]],
  ] as const)("a %s warning marks cards", (kind, [cpu, mem]) => {
    const cards = buildMetricCards(summary({ resourceWarning: { kind, message: "hot", cpuPercent: 0, memoryBytes: 0 } }), empty);
    expect([cards[1].warning, cards[2].warning]).toEqual([cpu, mem]);
    expect(cards[1].stroke).toBe(cpu ? "#ff453a" : "#64d2ff");
  });
});

describe("clear progress", () => {
  const base = { appId: "a", appName: "Shop", mode: "dev" };
  const run = (events: ClearEvent[]) => events.reduce<ClearProgress | null>((p, e) => nextProgress(p, e), null);

  it.each<[string, ClearEvent[], string, number]>([
    ["started", [{ type: "cache-clear-started", payload: { ...base, total: 2 } }], "Clearing Shop dev cache (0/2)", 0],
    [
      "progress",
      [
        { type: "cache-clear-started", payload: { ...base, total: 3 } },
        { type: "cache-clear-progress", payload: { ...base, path: "node_modules", index: 2, total: 3 } },
      ],
      "Clearing Shop dev cache (2/3): node_modules",
      67,
    ],
    ["no total", [{ type: "cache-clear-started", payload: { ...base, total: 0 } }], "Clearing Shop dev cache…", 0],
    [
      "finished",
      [
        { type: "cache-clear-started", payload: { ...base, total: 2 } },
        { type: "cache-clear-finished", payload: base },
      ],
      "Cleared Shop dev cache",
      100,
    ],
    [
      "failed",
      [
        { type: "cache-clear-progress", payload: { ...base, path: "dist", index: 1, total: 2 } },
        { type: "cache-clear-failed", payload: { ...base, error: "Failed to remove dist: busy" } },
      ],
      "Failed to clear Shop cache: Failed to remove dist: busy",
      50,
    ],
    ["failed without text", [{ type: "cache-clear-failed", payload: { ...base } }], "Failed to clear Shop cache: Unknown error", 0],
  ])("%s", (_name, events, message, percent) => {
    const progress = run(events)!;
    expect(progressMessage(progress)).toBe(message);
    expect(progressBarPercent(progress)).toBe(percent);
  });

  it("a finish without a record has index and total 0", () => {
    expect(nextProgress(null, { type: "cache-clear-finished", payload: base })).toMatchObject({ index: 0, total: 0, phase: "done" });
  });
});

/** A stand-in backend: each clear answers, then reports its outcome through events. */
function fakeClearing(outcome: (appId: string, mode: string) => "ok" | "fail" | "reject" | "busy" | "silent") {
  const handlers = new Map<string, Set<(p: ClearStepEvent) => void>>();
  const emit = (event: string, payload: ClearStepEvent) => handlers.get(event)?.forEach((h) => h(payload));
  const sent: string[] = [];
  const deps: ClearAllDeps = {
    async listen(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler);
      return () => handlers.get(event)!.delete(handler);
    },
    async clear(appId, mode) {
      sent.push(`${appId}:${mode}`);
      const what = outcome(appId, mode);
      if (what === "reject") throw "App not found";
      if (what === "busy") throw "A cache clear is already in progress";
      if (what === "silent") return null;
      queueMicrotask(() => {
        emit("cache-clear-started", { appId, mode });
        if (what === "ok") emit("cache-clear-finished", { appId, mode });
        else emit("cache-clear-failed", { appId, mode, error: "Failed to remove x" });
      });
      return null;
    },
    sleep: async () => {},
  };
  const listenerCount = () => [...handlers.values()].reduce((n, s) => n + s.size, 0);
  return { deps, sent, emit, listenerCount };
}

describe("clear all", () => {
  afterEach(() => vi.useRealTimers());

  it.each([
    ["all succeed", () => "ok" as const, ["a:dev", "a:prod", "b:dev", "b:prod", "c:dev", "c:prod"], true],
    ["second app fails", (id: string) => (id === "b" ? "fail" : "ok"), ["a:dev", "a:prod", "b:dev"], false],
    ["prod fails", (_id: string, mode: string) => (mode === "prod" ? "fail" : "ok"), ["a:dev", "a:prod"], false],
    ["rejected command", (id: string) => (id === "b" ? "reject" : "ok"), ["a:dev", "a:prod", "b:dev"], false],
  ] as const)("%s", async (_name, outcome, expectedSent, completed) => {
    const backend = fakeClearing(outcome);
    const result = await clearAllCaches(["a", "b", "c"], backend.deps);
    expect(backend.sent).toEqual(expectedSent);
    expect(result.completed).toBe(completed);
    expect(backend.listenerCount()).toBe(0);
  });

  it("ignores events of other apps and modes while waiting", async () => {
    const backend = fakeClearing(() => "silent");
    const done = clearAllCaches(["a"], backend.deps);
    await vi.waitFor(() => expect(backend.sent).toEqual(["a:dev"]));
    backend.emit("cache-clear-finished", { appId: "a", mode: "prod" });
    backend.emit("cache-clear-failed", { appId: "z", mode: "dev", error: "x" });
    backend.emit("cache-clear-finished", { appId: "a", mode: "dev" });
    await vi.waitFor(() => expect(backend.sent).toEqual(["a:dev", "a:prod"]));
    backend.emit("cache-clear-finished", { appId: "a", mode: "prod" });
    expect((await done).completed).toBe(true);
  });

  it("retries while the previous clearing still holds the backend's busy flag", async () => {
    let busy = 2;
    const backend = fakeClearing(() => (busy-- > 0 ? "busy" : "ok"));
    const result = await clearAllCaches(["a"], backend.deps);
    expect(result.completed).toBe(true);
    expect(backend.sent).toEqual(["a:dev", "a:dev", "a:dev", "a:prod"]);
  });

  it("gives up on a clearing that never reports back", async () => {
    vi.useFakeTimers();
    const backend = fakeClearing(() => "silent");
    const done = clearAllCaches(["a", "b"], { ...backend.deps, idleTimeoutMs: 1_000 });
    await vi.advanceTimersByTimeAsync(1_001);
    const result = await done;
    expect(result.completed).toBe(false);
    expect(backend.sent).toEqual(["a:dev"]);
    expect(backend.listenerCount()).toBe(0);
  });
});
