// How a windowed list learns an item's size without reading layout while React commits.

import type { Virtualizer } from "@tanstack/react-virtual";

/**
 * An item's height: what the resize observer reports, else what was learned before, else the
 * estimate. Reading the element's box here instead would force a layout of the half-committed
 * page for every item that mounts; the observer reports each new element once it is laid out,
 * before it is painted.
 */
export function observedSize<TScroll extends Element>(element: Element, entry: ResizeObserverEntry | undefined, instance: Virtualizer<TScroll, Element>): number {
  const box = entry?.borderBoxSize?.[0];
  if (box) return Math.round(box.blockSize);
  const index = Number((element as HTMLElement).dataset.index);
  return instance.itemSizeCache.get(instance.options.getItemKey(index)) ?? instance.options.estimateSize(index);
}
