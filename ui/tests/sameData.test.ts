import { describe, expect, test } from "vitest";
import { sameData } from "../src/lib/sameData";

describe("sameData", () => {
  // Each pair is judged as comparing the JSON texts of both would judge it.
  test.each([
    [{ a: 1, b: [1, { c: "x" }] }, { a: 1, b: [1, { c: "x" }] }],
    [{ a: 1, b: 2 }, { b: 2, a: 1 }],
    [{ a: null }, { a: 0 }],
    [{ a: [] }, { a: {} }],
    [[1, 2], [1, 2, 3]],
    [{ a: { b: { c: [true] } } }, { a: { b: { c: [false] } } }],
    [{ a: 1 }, { a: 1, b: null }],
    ["3", 3],
    [null, {}],
  ])("%j and %j", (a, b) => {
    expect(sameData(a, b)).toBe(JSON.stringify(a) === JSON.stringify(b));
  });
});
