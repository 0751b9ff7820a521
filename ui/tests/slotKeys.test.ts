import { describe, expect, it } from "vitest";
import { SlotKeys } from "../src/lib/slotKeys";

describe("SlotKeys", () => {
  // Each case: the ids in view, render after render, and the slots each render must give.
  it.each<[string, string[][], number[][]]>([
    ["the first render numbers the items in order", [["a", "b", "c"]], [[0, 1, 2]]],
    ["the same ids again keep their slots", [["a", "b"], ["a", "b"]], [[0, 1], [0, 1]]],
    ["items that stay keep their slots wherever they move", [["a", "b", "c"], ["c", "a"]], [[0, 1, 2], [2, 0]]],
    ["an item that comes in takes the slot of one that left", [["a", "b", "c"], ["a", "x", "c"]], [[0, 1, 2], [0, 1, 2]]],
    ["the freed slots go lowest first, in the new order", [["a", "b", "c", "d"], ["x", "b", "y", "d"]], [[0, 1, 2, 3], [0, 1, 2, 3]]],
    ["a longer view adds slots past the ones in use, handing the first in place", [["a", "b"], ["b", "x", "y"]], [[0, 1], [0, 1, 2]]],
    ["an item that left and came back is new: it takes any free slot", [["a", "b"], ["b"], ["a", "b"]], [[0, 1], [1], [0, 1]]],
    ["an emptied view starts over", [["a", "b"], [], ["b"]], [[0, 1], [], [0]]],
    // A search that shifts the rows: b keeping its element would move the four around it.
    ["rows shifted by a search take the elements in place", [["a", "b", "c", "d", "e"], ["b", "x", "y", "z", "w"]], [[0, 1, 2, 3, 4], [0, 1, 2, 3, 4]]],
    // A scroll: the rows that stay keep theirs, and only the two that come in take the freed ones.
    ["rows that a scroll keeps in view keep their slots", [["a", "b", "c", "d", "e", "f"], ["c", "d", "e", "f", "g", "h"]], [[0, 1, 2, 3, 4, 5], [2, 3, 4, 5, 0, 1]]],
  ])("%s", (_case, renders, slots) => {
    const keys = new SlotKeys();
    expect(renders.map((ids) => keys.assign(ids))).toEqual(slots);
  });

  it("never gives two items in view the same slot", () => {
    const keys = new SlotKeys();
    const names = "abcdefghij".split("");
    for (let round = 0; round < 50; round++) {
      const ids = names.filter((_, i) => (i * 7 + round * 3) % 5 !== 0 && (i + round) % 3 !== 1);
      const slots = keys.assign(ids);
      expect(new Set(slots).size).toBe(ids.length);
      expect(Math.max(-1, ...slots)).toBeLessThan(names.length);
    }
  });
});
