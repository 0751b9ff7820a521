// React keys for the items of a windowed list that keep their elements across changes of what is
// shown. An item keyed by its own id is unmounted when it leaves the view and another is mounted
// from nothing when it comes in; a key in the search swaps most of the rows in view that way. Keyed
// by slot, an item that stays keeps its slot (and its element, untouched), and one that comes in
// takes over the element of one that left, so React only updates what differs between the two.
//
// Which element goes to which item matters as much: React keeps an element where it stands only
// while the elements keep their order, and any other it takes out of the document and puts back,
// which has the engine style and lay out that element from nothing. A key in the search that kept
// three rows of the old view at their elements moved nine others around them, which cost more
// than handing all twelve over in place. So the elements are handed out in the order they stand,
// and an item keeps its own only where that costs less than the moves it brings (a scroll, whose
// rows that stay keep theirs and only the few that come in move).

import { useRef } from "react";

// The weights of the assignment: an item that keeps its own element in place scores most, one
// handed another's in place less, one that takes none (moved, or given a new element) least.
const KEPT = 4;
const HANDED = 2;
const MOVED = 1;

/**
 * What the elements' updates cost React and the engine, as React places children: `place[i]` is
 * where the element item i takes stands among the old ones (-1: a new element). An element that
 * stands before one already placed is moved (taken out and put back, so styled and laid out anew),
 * and so, at less cost, is one no item takes that stood before a taken one; an update is the item's
 * data going to another's element; a new element is mounted whole.
 */
function cost(place: readonly number[], ids: readonly string[], owner: readonly string[]): number {
  let total = 0;
  let placed = -1;
  place.forEach((at, i) => {
    if (at < 0) total += 6;
    else {
      if (owner[at] !== ids[i]) total += 2;
      if (at < placed) total += 3;
      else placed = at;
    }
  });
  // An element no item takes goes after the view, so one that stood before a placed one moves too,
  // though hidden there it is little to move.
  const taken = new Set(place);
  for (let at = 0; at < placed; at++) if (!taken.has(at)) total += 1;
  return total;
}

export class SlotKeys {
  /** The items of the last assignment, in order, and their slots. */
  private ids: readonly string[] = [];
  private slots: number[] = [];

  /**
   * A slot for each of `ids` (the items in view, in order; no id twice). `after` lists the slots
   * whose elements stand after the view (kept hidden for items to come), in the order they
   * stand. Items take the elements in the order they stand, keeping their own where that costs
   * less than the moves it brings; the same ids twice give the same slots, and no two items get the same slot.
   * `keep` (the item holding the keyboard's focus, or the one dragged) keeps its own slot, wherever
   * it goes: its element, and the focus in it, must stay its own.
   */
  assign(ids: readonly string[], after: readonly number[] = [], keep: string | null = null): number[] {
    const inView = new Set(this.slots);
    // The elements as they stand: the last view's, then those after it.
    const standing = [...this.slots, ...after.filter((slot) => !inView.has(slot))];
    const owner = [...this.ids];
    const n = ids.length;
    const m = standing.length;
    // best[i][j]: the most the first i items can score from the first j standing elements, each
    // item taking one of them in order or none (it is then moved, or gets a new element).
    const best = Array.from({ length: n + 1 }, () => new Int32Array(m + 1));
    for (let i = 1; i <= n; i++) {
      best[i][0] = best[i - 1][0] + MOVED;
      for (let j = 1; j <= m; j++) {
        const take = best[i - 1][j - 1] + (owner[j - 1] === ids[i - 1] ? KEPT : HANDED);
        best[i][j] = Math.max(best[i][j - 1], best[i - 1][j] + MOVED, take);
      }
    }
    // Back through the table: which element (its place among the standing ones) each item takes.
    const place = new Array<number>(n).fill(-1);
    for (let i = n, j = m; i > 0; ) {
      const own = j > 0 && owner[j - 1] === ids[i - 1];
      if (own && best[i][j] === best[i - 1][j - 1] + KEPT) place[--i] = --j;
      else if (j > 0 && best[i][j] === best[i][j - 1]) j--;
      else if (best[i][j] === best[i - 1][j] + MOVED) i--;
      else place[--i] = --j;
    }
    // The items that took none get a left element: their own, else one React moves anyway (it
    // stands before one already placed), else one that stands before the next taken one; else a
    // new one, since taking any other would move the taken ones after it.
    const taken = new Set(place.filter((at) => at >= 0));
    const left = standing.map((_, at) => at).filter((at) => !taken.has(at));
    let placed = -1;
    for (let i = 0; i < n; i++) {
      if (place[i] < 0) {
        let next = m;
        for (let k = i + 1; k < n; k++) {
          if (place[k] >= 0) {
            next = place[k];
            break;
          }
        }
        const pick = left.find((k) => owner[k] === ids[i]) ?? left.find((k) => k < placed) ?? left.find((k) => k > placed && k < next);
        if (pick !== undefined) {
          left.splice(left.indexOf(pick), 1);
          place[i] = pick;
        }
      }
      placed = Math.max(placed, place[i]);
    }
    // The table counts an item that took none as moved, which it may not be: against handing the
    // elements out in order as they stand, the cheaper of the two wins.
    const inOrder = ids.map((_, i) => (i < m ? i : -1));
    const chosen = cost(place, ids, owner) <= cost(inOrder, ids, owner) ? place : inOrder;
    const used = new Set(standing);
    let fresh = 0;
    const out = chosen.map((at) => {
      if (at >= 0) return standing[at];
      while (used.has(fresh)) fresh++;
      used.add(fresh);
      return fresh;
    });
    const had = keep == null ? -1 : owner.indexOf(keep);
    const at = keep == null ? -1 : ids.indexOf(keep);
    if (had >= 0 && at >= 0 && out[at] !== standing[had]) {
      const other = out.indexOf(standing[had]);
      if (other >= 0) out[other] = out[at];
      out[at] = standing[had];
    }
    this.ids = [...ids];
    this.slots = out;
    return out;
  }
}

/** The slots of `ids` for this render; the assignment carries over from render to render. */
export function useSlotKeys(): SlotKeys {
  const keys = useRef<SlotKeys | null>(null);
  keys.current ??= new SlotKeys();
  return keys.current;
}
