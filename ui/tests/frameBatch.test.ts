import { afterEach, describe, expect, it, vi } from "vitest";
import { applyDelay, createFrameBatch } from "../src/lib/frameBatch";

describe("applyDelay", () => {
  it.each<[string, number, number | null, number]>([
    ["first lines ever", 1000, null, 0],
    ["right after an apply", 1000, 1000, 80],
    ["part of the interval gone", 1030, 1000, 50],
    ["exactly one interval later", 1080, 1000, 0],
    ["after a quiet spell", 9000, 1000, 0],
    ["a clock read before the last apply", 990, 1000, 80],
  ])("%s", (_case, now, lastApply, delay) => {
    expect(applyDelay(now, lastApply, 80)).toBe(delay);
  });
});

// A step at a moment of the fake clock (ms): push an item, flush or drop.
type Step = [number, string] | [number, "flush"] | [number, "drop"];

describe("createFrameBatch", () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  // Animation frames come every 16 ms of the fake clock; the interval is 80 ms, the fallback 250 ms.
  it.each<[string, boolean, Step[], Array<[number, string[]]>]>([
    ["the first item goes at the next frame", true, [[0, "a"]], [[16, ["a"]]]],
    ["items of one frame go together", true, [[0, "a"], [5, "b"]], [[16, ["a", "b"]]]],
    // 16 + 80 = 96 ends the interval; the frame after it is at 112.
    ["an item soon after a batch waits out the interval, then a frame", true, [[0, "a"], [20, "b"], [50, "c"]], [[16, ["a"]], [112, ["b", "c"]]]],
    ["an item after a quiet spell goes at the next frame", true, [[0, "a"], [400, "b"]], [[16, ["a"]], [416, ["b"]]]],
    ["without frames (a hidden page) the fallback hands the batch on", false, [[0, "a"], [100, "b"]], [[250, ["a", "b"]]]],
    ["a hidden page's next batch waits its own fallback", false, [[0, "a"], [300, "b"]], [[250, ["a"]], [550, ["b"]]]],
    ["flush hands on at once, and the planned frame has nothing left", true, [[0, "a"], [3, "flush"]], [[3, ["a"]]]],
    ["flush of an empty queue hands on nothing", true, [[0, "flush"]], []],
    ["drop forgets the queue and the planned batch", true, [[0, "a"], [5, "drop"], [320, "b"]], [[336, ["b"]]]],
  ])("%s", (_case, frames, steps, expected) => {
    vi.useFakeTimers({
      toFake: frames
        ? ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame", "performance"]
        : ["setTimeout", "clearTimeout", "performance"],
    });
    if (!frames) {
      vi.stubGlobal("requestAnimationFrame", () => 1);
      vi.stubGlobal("cancelAnimationFrame", () => {});
    }
    const start = performance.now();
    const seen: Array<[number, string[]]> = [];
    const batch = createFrameBatch<string>((items) => seen.push([performance.now() - start, items]), { interval: 80, fallback: 250 });
    for (const [at, step] of steps) {
      vi.advanceTimersByTime(at - (performance.now() - start));
      if (step === "flush") batch.flush();
      else if (step === "drop") batch.drop();
      else batch.push(step);
    }
    vi.advanceTimersByTime(1000);
    expect(seen).toEqual(expected);
    expect(batch.queued).toEqual([]);
  });

  it("shows inside the apply what came meanwhile and is still queued", () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame", "performance"] });
    const queuedThen: string[][] = [];
    const batch = createFrameBatch<string>(() => {
      batch.push("late");
      queuedThen.push([...batch.queued]);
    }, { interval: 80, fallback: 250 });
    batch.push("a");
    vi.advanceTimersByTime(16);
    expect(queuedThen).toEqual([["late"]]);
  });
});
