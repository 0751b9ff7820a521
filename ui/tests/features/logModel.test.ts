import { describe, expect, it } from "vitest";
import {
  appendBounded,
  boundedLength,
  buildMarkAfter,
  closeCustomTab,
  customTabLabel,
  emptyText,
  fitsOneRow,
  followStart,
  lineAction,
  liveLine,
  localTimestamp,
  logSource,
  mergeStoredAnswer,
  onBuildStarted,
  onCustomFinished,
  onCustomStarted,
  restorePanel,
  storedLine,
  selectRow,
  tabDot,
  tabShowsError,
  timeOfDay,
  type CustomTab,
  type LogPanelState,
} from "../../src/features/logs/logModel";
import type { AppEntry, ProcessSnapshot } from "../../src/api/types";

const snap = (mode: "dev" | "prod", status: ProcessSnapshot["status"], hasError = false): ProcessSnapshot => ({
  appId: "a",
  mode,
  status,
  pid: null,
  port: 3000,
  stats: { cpuPercent: 0, memoryBytes: 0, portOpen: false },
  hasError,
  lastExitCode: null,
});

const tab = (id: string, running: boolean, hasError = false): CustomTab => ({ id, command: id, label: id, running, hasError });

describe("line bound", () => {
  // The backend pushes one line at a time and cuts past 5000 to the newest 4000.
  function storeOneByOne(start: number, added: number): number {
    let n = start;
    for (let i = 0; i < added; i++) if (++n > 5000) n = 4000;
    return n;
  }

  it.each([
    [0, 10],
    [0, 5000],
    [0, 5001],
    [4999, 2],
    [4000, 1001],
    [4000, 1000],
    [100, 20_000],
    [5000, 1],
    [0, 123_457],
  ])("from %i lines plus %i keeps what the store keeps", (start, added) => {
    expect(boundedLength(start, added)).toBe(storeOneByOne(start, added));
  });

  it("keeps the newest lines, in order, across old and new", () => {
    const old = Array.from({ length: 4990 }, (_, i) => i);
    const added = Array.from({ length: 20 }, (_, i) => 4990 + i);
    const out = appendBounded(old, added);
    // Cut to 4000 at the 5001st line, then nine more arrive.
    expect(out).toHaveLength(4009);
    expect(out[0]).toBe(1001);
    expect(out[out.length - 1]).toBe(5009);
    expect(out.every((v, i) => i === 0 || v === out[i - 1] + 1)).toBe(true);
  });

  it("keeps the newest of one huge batch", () => {
    const added = Array.from({ length: 12_000 }, (_, i) => i);
    const out = appendBounded([], added);
    expect(out).toHaveLength(storeOneByOne(0, 12_000));
    expect(out[out.length - 1]).toBe(11_999);
  });
});

describe("tab labels", () => {
  it.each([
    ["npm test", "npm test"],
    ["  exactly-18-chars!  ", "exactly-18-chars!"],
    ["123456789012345678", "123456789012345678"],
    ["1234567890123456789", "12345678901234567…"],
    [null, "Custom"],
    ["", "Custom"],
  ])("%s -> %s", (command, label) => {
    expect(customTabLabel(command)).toBe(label);
  });
});

describe("panel steering", () => {
  const open = (appId: string, tabId: string, customTabs: CustomTab[] = []): LogPanelState => ({ appId, tab: tabId, customTabs });
  const withCustom = open("a", "dev", [tab("x", true)]);

  it.each<[string, LogPanelState | null, LogPanelState | null]>([
    ["same app and tab closes", withCustom, null],
    ["other mode switches and keeps custom tabs", open("a", "prod", [tab("x", true)]), open("a", "dev", [tab("x", true)])],
    ["other app drops custom tabs", open("b", "dev", [tab("x", true)]), open("a", "dev")],
    ["closed panel opens", null, open("a", "dev")],
  ])("select row: %s", (_name, before, after) => {
    expect(selectRow(before, "a", "dev")).toEqual(after);
  });

  it("re-selecting a custom tab never closes the panel", () => {
    expect(selectRow(open("a", "custom:x"), "a", "custom:x")).toEqual(open("a", "custom:x"));
  });

  it.each<[string, LogPanelState | null, LogPanelState | null]>([
    ["closed stays closed", null, null],
    ["already there stays", open("a", "dev"), open("a", "dev")],
    ["other app follows without custom tabs", open("b", "prod", [tab("x", true)]), open("a", "dev")],
  ])("follow a start: %s", (_name, before, after) => {
    expect(followStart(before, "a", "dev")).toEqual(after);
  });

  it("a build opens the prod tab, keeping custom tabs of the same app", () => {
    expect(onBuildStarted(null, "a")).toEqual(open("a", "prod"));
    expect(onBuildStarted(withCustom, "a")).toEqual(open("a", "prod", [tab("x", true)]));
    expect(onBuildStarted(withCustom, "b")).toEqual(open("b", "prod"));
  });

  it("a custom start re-arms an existing tab or adds one, and selects it", () => {
    const failed = open("a", "dev", [tab("x", false, true)]);
    expect(onCustomStarted(failed, "a", "x", "ignored")).toEqual(open("a", "custom:x", [tab("x", true)]));
    const added = onCustomStarted(failed, "a", "y", "npm run a-very-long-command");
    expect(added.tab).toBe("custom:y");
    expect(added.customTabs[1]).toEqual({
      id: "y",
      command: "npm run a-very-long-command",
      label: "npm run a-very-lo…",
      running: true,
      hasError: false,
    });
    expect(onCustomStarted(failed, "b", "y", null).customTabs).toEqual([
      { id: "y", command: "Custom", label: "Custom", running: true, hasError: false },
    ]);
  });

  it.each([
    [0, false],
    [2, true],
    [null, true],
  ])("a custom finish with exit code %s marks failed=%s", (code, failed) => {
    const after = onCustomFinished(open("a", "custom:x", [tab("x", true)]), "a", "x", code);
    expect(after?.customTabs[0]).toMatchObject({ running: false, hasError: failed });
    expect(onCustomFinished(open("b", "dev", [tab("x", true)]), "a", "x", 1)?.customTabs[0].running).toBe(true);
  });

  it("closing the selected custom tab selects the last remaining one, else dev", () => {
    const state = open("a", "custom:z", [tab("x", true), tab("y", true), tab("z", true)]);
    expect(closeCustomTab(state, "z").tab).toBe("custom:y");
    expect(closeCustomTab(open("a", "custom:x", [tab("x", true)]), "x").tab).toBe("dev");
    expect(closeCustomTab(state, "x")).toMatchObject({ tab: "custom:z" });
  });

  const app = (preferredMode: "dev" | "prod" | null) => ({ id: "a", preferredMode }) as AppEntry;
  it.each([
    [{ logPanelOpen: true, logPanelAppId: "a", logPanelTab: "prod" }, app("dev"), open("a", "prod")],
    [{ logPanelOpen: true, logPanelAppId: "a", logPanelTab: "build" }, app("prod"), open("a", "prod")],
    [{ logPanelOpen: true, logPanelAppId: "a", logPanelTab: "custom:q" }, app(null), open("a", "dev")],
    [{ logPanelOpen: false, logPanelAppId: "a", logPanelTab: "dev" }, app(null), null],
    [{ logPanelOpen: true, logPanelAppId: "gone", logPanelTab: "dev" }, app(null), null],
  ])("restore %j", (ui, entry, expected) => {
    expect(restorePanel(ui, [entry])).toEqual(expected);
  });
});

describe("source and liveness", () => {
  const base = { building: false, buildFailed: false, devSnapshot: null, prodSnapshot: null, customTabs: [] as CustomTab[] };
  it.each([
    ["dev running", { ...base, tab: "dev", devSnapshot: snap("dev", "running") }, "dev", true],
    ["dev starting", { ...base, tab: "dev", devSnapshot: snap("dev", "starting") }, "dev", true],
    ["dev stopped", { ...base, tab: "dev", devSnapshot: snap("dev", "stopped") }, "dev", false],
    ["prod while building", { ...base, tab: "prod", building: true, prodSnapshot: snap("prod", "running") }, "build", true],
    ["prod after a failed build", { ...base, tab: "prod", buildFailed: true }, "build", false],
    ["failed build but prod running again", { ...base, tab: "prod", buildFailed: true, prodSnapshot: snap("prod", "running") }, "prod", true],
    ["prod stopped", { ...base, tab: "prod", prodSnapshot: snap("prod", "stopped") }, "prod", false],
    ["custom running", { ...base, tab: "custom:x", customTabs: [tab("x", true)] }, "custom:x", true],
    ["custom finished", { ...base, tab: "custom:x", customTabs: [tab("x", false)] }, "custom:x", false],
    ["custom tab unknown", { ...base, tab: "custom:q" }, "custom:q", false],
  ])("%s", (_name, input, source, live) => {
    expect(logSource(input)).toMatchObject({ source, live });
  });
});

describe("events on the shown lines", () => {
  it.each([
    ["log-line", { appId: "a", mode: "dev" }, "dev", "append"],
    ["log-line", { appId: "a", mode: "prod" }, "dev", "none"],
    ["log-line", { appId: "b", mode: "dev" }, "dev", "none"],
    ["log-line", { appId: "a", mode: "custom:x" }, "custom:x", "append"],
    ["build-started", { appId: "a" }, "build", "clear"],
    ["build-started", { appId: "a" }, "prod", "none"],
    ["custom-command-started", { appId: "a", customId: "x" }, "custom:x", "clear"],
    ["custom-command-started", { appId: "a", customId: "y" }, "custom:x", "none"],
    ["process-exited", { appId: "a", mode: "dev" }, "dev", "reload"],
    ["process-start-failed", { appId: "a", mode: "prod" }, "prod", "reload"],
    ["process-exited", { appId: "a", mode: "prod" }, "dev", "none"],
    ["build-finished", { appId: "a", exitCode: 1 }, "build", "reload"],
    ["build-finished", { appId: "a" }, "build", "reload"],
    ["build-finished", { appId: "a", exitCode: 0 }, "build", "none"],
    ["custom-command-finished", { appId: "a", customId: "x", exitCode: 0 }, "custom:x", "reload"],
    ["process-started", { appId: "a", mode: "dev" }, "dev", "none"],
  ])("%s %j on %s -> %s", (name, payload, source, action) => {
    expect(lineAction({ name, payload }, "a", source)).toBe(action);
  });

  it.each([
    ["build-started", { appId: "a" }, true, false],
    ["build-finished", { appId: "a", exitCode: 2 }, false, true],
    ["build-finished", { appId: "a" }, false, true],
    ["build-finished", { appId: "a", exitCode: 0 }, true, false],
    ["build-finished", { appId: "b", exitCode: 2 }, false, false],
  ])("build mark: %s %j from %s -> %s", (name, payload, before, after) => {
    expect(buildMarkAfter({ name, payload }, "a", before)).toBe(after);
  });
});

describe("error marks and dots", () => {
  const input = { appErrors: [] as string[], devSnapshot: null, prodSnapshot: null, buildFailed: false, building: false };
  it.each([
    ["dev", { ...input, devSnapshot: snap("dev", "stopped", true) }, [], true, "danger"],
    ["dev", { ...input, devSnapshot: snap("dev", "running") }, [], false, "success"],
    ["dev", { ...input, devSnapshot: snap("dev", "starting") }, [], false, "pulse"],
    ["prod", { ...input, buildFailed: true, prodSnapshot: snap("prod", "running") }, [], true, "danger"],
    ["prod", { ...input, building: true }, [], false, "pulse"],
    ["prod", input, [], false, "idle"],
    ["custom:x", { ...input, appErrors: ["custom:x"] }, [tab("x", false)], true, "idle"],
    ["custom:x", input, [tab("x", false, true)], true, "danger"],
    ["custom:x", input, [tab("x", true)], false, "pulse"],
  ])("%s", (tabId, state, tabs, error, dot) => {
    expect(tabShowsError(tabId, tabs, state)).toBe(error);
    expect(tabDot(tabId, tabs, state)).toBe(dot);
  });

  it.each([
    ["dev", false, "Dev is not running"],
    ["prod", false, "Production is not running"],
    ["build", false, "Build is not running"],
    ["custom:x", false, "Custom command is not running"],
    ["other", false, "Not running"],
    ["build", true, "Waiting for output…"],
  ])("empty %s live=%s", (source, live, text) => {
    expect(emptyText(source, live)).toBe(text);
  });
});

describe("live line time", () => {
  it("is stamped in local time, and the time of day is read back from it", () => {
    const when = new Date(2026, 0, 2, 3, 4, 5, 6);
    const stamp = localTimestamp(when);
    expect(stamp).toMatch(/^2026-01-02T03:04:05\.006[+-]\d\d:\d\d$/);
    expect(timeOfDay(stamp)).toBe("03:04:05");
    expect(new Date(stamp).getTime()).toBe(when.getTime());
  });
});

describe("live lines", () => {
  it("carry the stamp of the millisecond they arrive in, however many arrive in it", () => {
    const before = Date.now();
    const lines = Array.from({ length: 50 }, (_, i) => liveLine({ stream: "stdout", text: `line ${i}` }));
    const after = Date.now();
    for (const line of lines) {
      const at = new Date(line.timestamp).getTime();
      expect(at).toBeGreaterThanOrEqual(before);
      expect(at).toBeLessThanOrEqual(after);
    }
    expect(new Set(lines.map((l) => l.id)).size).toBe(50);
  });
});

describe("a store answer and the live lines that came while it was on its way", () => {
  const stored = (...ids: number[]) => ids.map((id) => storedLine({ id, stream: "stdout", text: `#${id}`, timestamp: "2026-12-16T10:00:00.000+00:00" }));
  const live = (id?: number) => liveLine({ stream: "stdout", text: id == null ? "no id" : `#${id}`, id });
  it.each([
    // stored ids, arrived (undefined: no id), shown
    [[1, 2], [1, 2, 3], ["#1", "#2", "#3"]],
    [[1, 2], [3, 3, 4], ["#1", "#2", "#3", "#4"]],
    [[], [5, 6], ["#5", "#6"]],
    // An id older than the answer's newest is in it, or was cut from the store.
    [[4, 7], [5, 8], ["#4", "#7", "#8"]],
    // Without ids the answer, which holds them, wins, as with older hosts.
    [[1], [undefined, 2], ["#1", "#2"]],
  ])("stored %j, arrived %j", (ids, arrived, shown) => {
    const merged = mergeStoredAnswer(stored(...ids), arrived.map(live));
    expect(merged.map((line) => line.text)).toEqual(shown);
    expect(new Set(merged.map((line) => line.id)).size).toBe(merged.length);
  });

  it("gives a live line with an id the key of the same stored line", () => {
    expect(live(9).id).toBe(stored(9)[0].id);
    expect(live().id).not.toBe(live().id);
    expect(liveLine({ text: "x", id: 1.5 }).storeId).toBeUndefined();
  });
});

describe("one-row guess", () => {
  // 80 columns leave 72 for the time of day and the text.
  it.each([
    ["GET /api 200", 80, true],
    ["x".repeat(63), 80, true],
    ["x".repeat(64), 80, false],
    ["\u001b[36mGET\u001b[0m /", 80, true],
    ["a\tb", 80, false],
    ["日本語", 80, false],
    ["café", 80, false],
    ["short", 0, false],
  ])("%j in %i columns: %s", (text, columns, fits) => {
    expect(fitsOneRow(text, columns)).toBe(fits);
  });
});
