import { describe, expect, test } from "vitest";
import { findPortConflict, nearestFreePort, otherAppPorts, suggestPort, type PortHolder } from "../src/features/ports/portSuggestion";

const apps = (...ports: Array<number | null>): PortHolder[] => ports.map((port, i) => ({ id: `a${i}`, name: `app ${i}`, port }));

describe("suggestPort", () => {
  test.each([
    ["3000 and 3001 taken, wanted 3000: 3001 up, 2999 outside the band, so 3002", apps(3000, 3001), 3000, 3002],
    ["one each in 5000s and 8000s, wanted 5173: the band met first", apps(5173, 8080), 5173, 5174],
    ["the busiest band wins; the wanted port clamps to its start", apps(8080, 8081, 5173), 5173, 8000],
    ["a tie goes to the band met first", apps(8080, 5173), 5173, 8000],
    ["a tie goes to the band met first, here the wanted one", apps(5173, 8080), 8080, 5999],
    ["65535 taken in its band: one below", apps(65535), 65535, 65534],
    ["no other ports: the wanted port itself", apps(null, null), 4321, 4321],
    ["free wanted port inside the busiest band", apps(3000), 3500, 3500],
    ["upward wins at equal distance", apps(4000, 4001), 4500, 4500],
    ["equal distance after taken centre: up first", apps(4500, 4000), 4500, 4501],
    ["wanted below the band clamps to the band start", apps(3000, 3001, 3002), 80, 3003],
  ])("%s", (_title, list, wanted, expected) => {
    expect(suggestPort(wanted, list)).toBe(expected);
  });

  test("the excluded app's own port does not count as taken", () => {
    const list = [...apps(3000, 3001), { id: "me", name: "me", port: 3002 }];
    expect(suggestPort(3002, list, "me")).toBe(3002);
    expect(suggestPort(3002, list)).toBe(3003);
  });

  test("a full band falls back to 3000-3999, then to the whole range", () => {
    const band9 = apps(...Array.from({ length: 1000 }, (_, i) => 9000 + i));
    expect(suggestPort(9500, band9)).toBe(3999);
    const band3 = apps(...Array.from({ length: 1000 }, (_, i) => 3000 + i));
    expect(suggestPort(3500, band3)).toBe(4000);
  });

  test("nearestFreePort answers none for an empty range or a full one", () => {
    expect(nearestFreePort(5, 10, 9, new Set())).toBeNull();
    expect(nearestFreePort(5, 1, 2, new Set([1, 2]))).toBeNull();
  });
});

describe("findPortConflict and otherAppPorts", () => {
  const list = [
    { id: "a", name: "web", port: 3000 },
    { id: "b", name: "api", port: 3000 },
    { id: "c", name: "docs", port: null },
  ];
  test.each([
    [3000, null, "a"],
    [3000, "a", "b"],
    [4000, null, undefined],
    [null, null, undefined],
    [undefined, "b", undefined],
  ])("port %j excluding %j conflicts with %j", (port, excluded, found) => {
    expect(findPortConflict(port, list, excluded)?.id).toBe(found);
  });

  test("otherAppPorts leaves out the excluded app and apps without a port", () => {
    expect(otherAppPorts(list, "a")).toEqual([3000]);
    expect(otherAppPorts(list)).toEqual([3000, 3000]);
  });
});
