import { describe, expect, it } from "vitest";
import type { AppEntry, PortRegistry } from "../../src/api/types";
import {
  checkRange,
  groupLabelText,
  inUseCount,
  isAppInRange,
  parsePortText,
  portList,
  portListEntryInRange,
  rangeSize,
  reasonLabel,
  targetCountText,
} from "../../src/features/ports/portLogic";
import { makeApp as appWith } from "../../browser-tests/fixtures";

const makeApp = ({ id, ...over }: Partial<AppEntry> & { id: string }) => appWith(id, { autoPort: true, ...over });

const registry: PortRegistry = { min: 30000, max: 39999, reserved: [], enabled: true };

describe("parsePortText", () => {
  it.each([
    ["3000", 3000],
    ["  8080 ", 8080],
    ["1", 1],
    ["65535", 65535],
    ["3e4", 30000],
    ["", null],
    ["   ", null],
    ["0", null],
    ["65536", null],
    ["70000", null],
    ["1.5", null],
    ["-80", null],
    ["abc", null],
    ["30000abc", null],
  ])("%j -> %j", (text, expected) => {
    expect(parsePortText(text)).toBe(expected);
  });
});

describe("range figures", () => {
  it.each([
    // [app, in range]
    [{ port: 30000, autoPort: true }, true],
    [{ port: 39999, autoPort: true }, true],
    [{ port: 40000, autoPort: true }, false],
    [{ port: 29999, autoPort: true }, false],
    [{ port: null, autoPort: true }, false],
    [{ port: 30500, autoPort: false }, false],
  ])("app %j in range: %s", (app, expected) => {
    expect(isAppInRange(app, registry)).toBe(expected);
  });

  it("counts apps and reserved ports inside the range, and the range's size", () => {
    const apps = [{ port: 30000 }, { port: 39999 }, { port: 5173 }, { port: null }, { port: 30000 }];
    const withReserved = { ...registry, reserved: [30050, 29000, 39999] };
    // Both apps on 30000 count; the reserved 39999 counts beside the app on it; 29000 is outside.
    expect(inUseCount(apps, withReserved)).toBe(5);
    expect(rangeSize(registry)).toBe(10000);
    expect(rangeSize({ min: 3000, max: 3000 })).toBe(1);
  });
});

describe("port-number list", () => {
  it("lists each port once, the first app in list order winning, then reserved ports, sorted", () => {
    const apps = [
      makeApp({ id: "b", port: 30010 }),
      makeApp({ id: "a", port: 30001 }),
      makeApp({ id: "dup", port: 30010 }),
      makeApp({ id: "none", port: null }),
      makeApp({ id: "native", port: 5173, autoPort: false }),
    ];
    const list = portList(apps, [30005, 30001, 40000]);
    expect(list.map((e) => [e.port, e.kind === "app" ? e.app.id : "reserved"])).toEqual([
      [5173, "native"],
      [30001, "a"],
      [30005, "reserved"],
      [30010, "b"],
      [40000, "reserved"],
    ]);
    const inRange = list.map((entry) => portListEntryInRange(entry, registry));
    // An Auto-off app is never out of range; a reserved port outside the range is.
    expect(inRange).toEqual([true, true, true, true, false]);
  });

  it("is empty without ports", () => {
    expect(portList([makeApp({ id: "a" })], [])).toEqual([]);
  });
});

describe("range card checks", () => {
  it.each([
    ["30000", "39999", "30050, 30000", { ok: true, min: 30000, max: 39999, reserved: [30050, 30000] }],
    ["30000", "39999", " , 30050,, ", { ok: true, min: 30000, max: 39999, reserved: [30050] }],
    ["3e4", "39999", "", { ok: true, min: 30000, max: 39999, reserved: [] }],
    ["0", "39999", "", { ok: false, error: "Min and max must be integers 1-65535." }],
    ["30000", "70000", "", { ok: false, error: "Min and max must be integers 1-65535." }],
    ["1.5", "39999", "", { ok: false, error: "Min and max must be integers 1-65535." }],
    ["", "39999", "", { ok: false, error: "Min and max must be integers 1-65535." }],
    ["40000", "30000", "", { ok: false, error: "Min must be <= max." }],
    ["30000", "39999", "30050, x", { ok: false, error: "Reserved ports must be integers 1-65535." }],
    ["30000", "39999", "70000", { ok: false, error: "Reserved ports must be integers 1-65535." }],
    ["30000", "39999", "30001, 29999, 40000", { ok: false, error: "Reserved port 29999 is outside the range 30000-39999." }],
  ])("min %j max %j reserved %j", (min, max, reserved, expected) => {
    expect(checkRange(min, max, reserved)).toEqual(expected);
  });
});

describe("preview labels", () => {
  it.each([
    ["out-of-range", "Out of range"],
    ["conflict", "Conflict"],
    ["reserved", "Reserved"],
    ["missing", "Needs a port"],
    ["forced", "Forced"],
  ])("%s -> %s", (reason, label) => {
    expect(reasonLabel(reason)).toBe(label);
  });

  it.each([
    [0, "0 apps will be reassigned"],
    [1, "1 app will be reassigned"],
    [2, "2 apps will be reassigned"],
  ])("count %d", (count, text) => {
    expect(targetCountText(count)).toBe(text);
  });

  it.each([
    ["web", "web"],
    ["/home/me/mono", "mono"],
    ["/home/me/mono/", "mono"],
    ["C:\\code\\shop", "shop"],
    [null, null],
  ])("group label %j shows as %j", (label, shown) => {
    expect(groupLabelText(label)).toBe(shown);
  });
});
