import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AvailableUpdate, DownloadEvent } from "../src/shell/shell";
import {
  CHECK_INTERVAL_MS,
  createUpdateController,
  FIRST_CHECK_DELAY_MS,
  type UpdateSnapshot,
  type UpdaterPort,
} from "../src/update/updateController";

interface Script {
  check?: () => Promise<AvailableUpdate | null>;
  events?: DownloadEvent[];
  downloadFails?: boolean;
}

function harness(script: Script) {
  const seen: UpdateSnapshot[] = [];
  const updater: UpdaterPort = {
    check: vi.fn(script.check ?? (async () => null)),
    downloadAndInstall: vi.fn(async (onEvent: (event: DownloadEvent) => void) => {
      for (const event of script.events ?? []) onEvent(event);
      if (script.downloadFails) throw "signature mismatch";
    }),
    relaunch: vi.fn(async () => null),
  };
  const controller = createUpdateController(updater, (snapshot) => seen.push(snapshot));
  return { seen, updater, controller };
}

const labels = (seen: UpdateSnapshot[]) => seen.map((s) => `${s.phase}|${s.version}|${s.progressLabel}`);

describe("update controller", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("checks 8 s after start and once a day after, asking for a 60 s time-out", async () => {
    const { updater, controller, seen } = harness({});
    controller.start();
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_DELAY_MS - 1);
    expect(updater.check).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(updater.check).toHaveBeenCalledExactlyOnceWith(60_000);
    expect(labels(seen)).toEqual(["checking|null|null", "idle|null|null"]);
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS);
    expect(updater.check).toHaveBeenCalledTimes(2);
    controller.stop();
  });

  it.each<[string, Script, string[]]>([
    [
      "a download with a content length shows a rounded, capped percentage",
      {
        check: async () => ({ version: "0.2.0" }),
        events: [
          { event: "started", contentLength: 300 },
          { event: "progress", chunkLength: 100 },
          { event: "progress", chunkLength: 250 },
          { event: "finished" },
        ],
      },
      [
        "checking|null|null",
        "downloading|0.2.0|Downloading v0.2.0…",
        "downloading|0.2.0|Downloading v0.2.0… 33%",
        "downloading|0.2.0|Downloading v0.2.0… 100%",
        "ready|0.2.0|null",
      ],
    ],
    [
      "a download without a content length shows no percentage",
      {
        check: async () => ({ version: "0.2.0" }),
        events: [{ event: "started", contentLength: null }, { event: "progress", chunkLength: 4096 }],
      },
      ["checking|null|null", "downloading|0.2.0|Downloading v0.2.0…", "ready|0.2.0|null"],
    ],
    [
      "a failed install goes back to idle silently",
      { check: async () => ({ version: "0.2.0" }), downloadFails: true },
      ["checking|null|null", "downloading|0.2.0|Downloading v0.2.0…", "idle|null|null"],
    ],
    [
      "a failed check goes back to idle silently",
      { check: async () => Promise.reject("network down") },
      ["checking|null|null", "idle|null|null"],
    ],
  ])("%s", async (_case, script, expected) => {
    const { controller, seen } = harness(script);
    await controller.check();
    expect(labels(seen)).toEqual(expected);
  });

  it("makes no further checks once an update is installed, and relaunches on request", async () => {
    const { updater, controller } = harness({ check: async () => ({ version: "0.2.0" }) });
    controller.start();
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_DELAY_MS);
    expect(controller.snapshot.phase).toBe("ready");
    await vi.advanceTimersByTimeAsync(3 * CHECK_INTERVAL_MS);
    expect(updater.check).toHaveBeenCalledOnce();
    await controller.restartToUpdate();
    expect(updater.relaunch).toHaveBeenCalledOnce();
    controller.stop();
  });

  it("gives up on a check that never answers after 60 s, and can check again", async () => {
    const { updater, controller } = harness({ check: () => new Promise(() => {}) });
    const first = controller.check();
    await controller.check(); // ignored: one check at a time
    expect(updater.check).toHaveBeenCalledOnce();
    await vi.advanceTimersByTimeAsync(60_000);
    await first;
    expect(controller.snapshot).toEqual({ phase: "idle", version: null, progressLabel: null });
    void controller.check();
    expect(updater.check).toHaveBeenCalledTimes(2);
  });
});
