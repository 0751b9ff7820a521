// A list that keeps only the items near the scroller's view in the document. The items stay the
// list's own children (the space of the ones left out is padding, and spacers where a kept item
// lies apart from the others), so the list's layout, its gaps and whatever reads its children see
// the same structure as a full list.

import { defaultRangeExtractor, useVirtualizer, type Range, type Virtualizer } from "@tanstack/react-virtual";
import { useCallback, useLayoutEffect, useRef, useState, type CSSProperties, type ReactNode } from "react";
import { useSlotKeys } from "../../lib/slotKeys";
import { observedSize } from "../../lib/virtualSize";

export interface WindowedListOptions {
  count: number;
  getKey(index: number): string;
  estimateSize(index: number): number;
  /** The list's gap between items, in pixels. */
  gap: number;
  /** The element that scrolls the list; null until it is in the document. */
  scrollElement: HTMLElement | null;
  /** An item kept in the document wherever the view is (the one being dragged). */
  pinned?: number | null;
  /** The height of the window the list will show in, for a page that has no viewport yet. */
  windowHeight?: number;
}

export interface WindowedList {
  listRef(element: HTMLElement | null): void;
  listStyle: CSSProperties;
  /** What the element of item `index` carries so that its size is learned. */
  measure(index: number): { ref?(element: HTMLElement | null): void; "data-index"?: number };
  /**
   * The items to render in order, with spacers where the kept items are not contiguous. `slot` is
   * the item's key among those kept: an item keeps its slot while it stays, and one that comes in
   * takes the slot of one that left, so its element is reused rather than made anew.
   */
  render(item: (index: number, slot: number) => ReactNode, park?: (node: ReactNode) => ReactNode): ReactNode[];
}

/** Whether the page has no viewport yet (a WebKitGTK view sizes it only at its window's first show). */
function unsized(): boolean {
  return typeof window !== "undefined" && window.innerHeight === 0 && window.innerWidth === 0;
}

/** Elements kept hidden for items to come: a tall view's worth. */
const MAX_PARKED = 32;

/** Kept beyond each end of the view: a wheel step or two, few enough rows to mount fast. */
const OVERSCAN_PX = 160;

export function useWindowedList({ count, getKey, estimateSize, gap, scrollElement, pinned = null, windowHeight }: WindowedListOptions): WindowedList {
  const list = useRef<HTMLElement | null>(null);
  const [margin, setMargin] = useState(0);
  const pinnedRow = pinned == null || pinned >= count ? null : pinned;
  const instance = useRef<Virtualizer<HTMLElement, Element> | null>(null);
  const slots = useSlotKeys();
  const rangeExtractor = useCallback(
    (range: Range) => {
      // The overscan goes by distance: a card of ten rows is a long way, a single row is not.
      const items = instance.current?.measurementsCache;
      let { startIndex, endIndex } = range;
      if (items && items.length === range.count && range.count > 0) {
        const top = items[startIndex].start - OVERSCAN_PX;
        const bottom = items[endIndex].end + OVERSCAN_PX;
        while (startIndex > 0 && items[startIndex - 1].end > top) startIndex--;
        while (endIndex < range.count - 1 && items[endIndex + 1].start < bottom) endIndex++;
      }
      const indexes = defaultRangeExtractor({ ...range, startIndex, endIndex, overscan: 0 });
      if (pinnedRow == null || indexes.includes(pinnedRow)) return indexes;
      return [...indexes, pinnedRow].sort((a, b) => a - b);
    },
    [pinnedRow],
  );
  const getScrollElement = useCallback(() => scrollElement, [scrollElement]);
  // What the first item of each estimated height measured once laid out (a row is taller in one
  // engine's fonts than in another's). An item that comes into view is assumed as high as that,
  // so the filter's rows are placed right in their first render and no second render follows the
  // paint to correct them.
  const learned = useRef(new Map<number, number>());
  const estimate = useCallback((index: number) => {
    const guess = estimateSize(index);
    return learned.current.get(guess) ?? guess;
  }, [estimateSize]);
  const measureElement = useCallback(
    (element: Element, entry: ResizeObserverEntry | undefined, list: Virtualizer<HTMLElement, Element>) => {
      const size = observedSize(element, entry, list);
      if (entry) {
        const guess = estimateSize(Number((element as HTMLElement).dataset.index));
        if (!learned.current.has(guess)) learned.current.set(guess, size);
      }
      return size;
    },
    [estimateSize],
  );
  const virtualizer: Virtualizer<HTMLElement, Element> = useVirtualizer({
    count,
    getScrollElement,
    estimateSize: estimate,
    measureElement,
    getItemKey: getKey,
    gap,
    scrollMargin: margin,
    rangeExtractor,
    overscan: 0,
    // The first pass, before the scroller is measured, fills a view of the window's height.
    initialRect: { width: 0, height: typeof window === "undefined" ? 0 : window.innerHeight },
    useFlushSync: false,
  });
  instance.current = virtualizer;

  // Where the list starts inside the scroller's content (the search row sits above it).
  useLayoutEffect(() => {
    const scroller = scrollElement;
    if (!scroller || !list.current) return;
    const top = list.current.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop;
    setMargin((old) => (Math.abs(old - top) < 0.5 ? old : top));
  }, [scrollElement]);

  const listRef = useCallback((element: HTMLElement | null) => {
    list.current = element;
  }, []);

  // Until the scroller is measured (a scroller of no height) the view cannot place the items.
  const laidOut = (virtualizer.scrollRect?.height ?? 0) > 0;
  const items = laidOut ? virtualizer.getVirtualItems() : [];
  const total = virtualizer.getTotalSize();

  // What each slot showed last, and the parked form of the slots no item holds now (see `render`).
  const lastInSlot = useRef(new Map<number, ReactNode>());
  const parkedSlots = useRef(new Map<number, ReactNode>());
  const withParked = (nodes: ReactNode[], slotsInView: number[], park: ((node: ReactNode) => ReactNode) | undefined): ReactNode[] => {
    if (!park) return [];
    const held = new Set(slotsInView);
    for (const slot of slotsInView) parkedSlots.current.delete(slot);
    for (const [slot, node] of lastInSlot.current) {
      if (held.has(slot) || parkedSlots.current.has(slot)) continue;
      const parked = park(node);
      if (parked != null) parkedSlots.current.set(slot, parked);
    }
    lastInSlot.current = new Map(slotsInView.map((slot, at) => [slot, nodes[at]]));
    // The lowest slots are the ones items take first; past the bound the highest are let go.
    const kept = [...parkedSlots.current.keys()].sort((a, b) => a - b);
    for (const slot of kept.splice(MAX_PARKED)) parkedSlots.current.delete(slot);
    // The same element each time while the slot stays parked, so React does not render it again.
    return kept.map((slot) => parkedSlots.current.get(slot));
  };

  // The parked elements stand after the view, lowest slot first (see `withParked`).
  const parkedOrder = () => [...parkedSlots.current.keys()].sort((a, b) => a - b);

  /**
   * With `park`, a slot left without an item (the view shows fewer of them than before) keeps its
   * element, hidden: `park` gives the parked form of what it showed, or null to let it go. The
   * next key that shows more items hands them these elements rather than making new ones.
   */
  const render = (item: (index: number, slot: number) => ReactNode, park?: (node: ReactNode) => ReactNode): ReactNode[] => {
    if (!laidOut) {
      // The scroller is not measured yet: a page with no viewport yet (a WebKitGTK view sizes it
      // only at its window's first show), or one whose scroller's size has not been observed
      // since. Keeping everything would mount every item only to drop most of them a frame later.
      // The scroller is no taller than the window: as high as its viewport, or once first shown
      // as its stored size (at most a screen high). The items that fill that are enough.
      const screenHeight = window.screen?.availHeight || 0;
      const budget = !unsized()
        ? window.innerHeight
        : windowHeight && windowHeight > 0 ? Math.min(windowHeight, screenHeight || windowHeight) : screenHeight;
      const kept: number[] = [];
      for (let i = 0, used = 0; i < count && used <= budget; i++) {
        kept.push(i);
        used += estimate(i) + gap;
      }
      if (pinnedRow != null && !kept.includes(pinnedRow)) kept.push(pinnedRow);
      const assigned = slots.assign(kept.map(getKey), parkedOrder(), pinnedRow == null ? null : getKey(pinnedRow));
      const nodes = kept.map((index, at) => item(index, assigned[at]));
      return [...nodes, ...withParked(nodes, assigned, park)];
    }
    const assigned = slots.assign(items.map((kept) => getKey(kept.index)), parkedOrder(), pinnedRow == null ? null : getKey(pinnedRow));
    const out: ReactNode[] = [];
    const nodes: ReactNode[] = [];
    let previousEnd: number | null = null;
    items.forEach((kept, at) => {
      if (previousEnd != null && kept.start - previousEnd > gap + 0.5) {
        // The list's gap comes on both sides of the spacer.
        out.push(<div key={`gap:${kept.key}`} aria-hidden style={{ height: Math.max(0, kept.start - previousEnd - 2 * gap), flex: "none" }} />);
      }
      const node = item(kept.index, assigned[at]);
      nodes.push(node);
      out.push(node);
      previousEnd = kept.end;
    });
    return [...out, ...withParked(nodes, assigned, park)];
  };

  const first = items[0];
  const last = items[items.length - 1];
  const listStyle: CSSProperties = laidOut && first && last
    ? { paddingTop: first.start - margin, paddingBottom: Math.max(0, total - (last.end - margin)) }
    : {};
  const measure = (index: number) => ({ ref: virtualizer.measureElement, "data-index": index });
  return { listRef, listStyle, measure, render };
}
