// React keys for the items of a windowed list that keep their elements across changes of what is
// shown. An item keyed by its own id is unmounted when it leaves the view and another is mounted
// from nothing when it comes in; a key in the search swaps most of the rows in view that way. Keyed
// by slot, an item that stays keeps its slot (and its element, untouched), and one that comes in
// takes over the element of one that left, so React only updates what differs between the two.

import { useRef } from "react";

export class SlotKeys {
  private slots = new Map<string, number>();

  /**
   * A slot for each of `ids` (the items in view, in order; no id twice): the one it had before
   * if it had one, else the lowest slot no item holds. The same ids twice give the same slots.
   */
  assign(ids: readonly string[]): number[] {
    const next = new Map<string, number>();
    const taken = new Set<number>();
    for (const id of ids) {
      const slot = this.slots.get(id);
      if (slot !== undefined) {
        next.set(id, slot);
        taken.add(slot);
      }
    }
    let free = 0;
    for (const id of ids) {
      if (next.has(id)) continue;
      while (taken.has(free)) free++;
      next.set(id, free);
      taken.add(free);
    }
    this.slots = next;
    return ids.map((id) => next.get(id)!);
  }
}

/** The slots of `ids` for this render; the assignment carries over from render to render. */
export function useSlotKeys(): SlotKeys {
  const keys = useRef<SlotKeys | null>(null);
  keys.current ??= new SlotKeys();
  return keys.current;
}
