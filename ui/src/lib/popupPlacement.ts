// Popups (menus opened at the pointer or under a button) stay inside the window: a point near an
// edge moves the popup back by its measured size, so no item is cut off by the window's border.

import { useLayoutEffect, useState, type DependencyList, type RefObject } from "react";

export const POPUP_MARGIN = 8;

export interface Point {
  x: number;
  y: number;
}

export interface Size {
  width: number;
  height: number;
}

/** The top-left corner for a popup of `size` asked at `point`, `margin` inside the viewport. */
export function keepInside(point: Point, size: Size, viewport: Size, margin = POPUP_MARGIN): Point {
  // A popup larger than the window pins to the margin rather than off the left or top edge.
  const clamp = (value: number, room: number) => Math.max(margin, Math.min(value, room - margin));
  return { x: clamp(point.x, viewport.width - size.width), y: clamp(point.y, viewport.height - size.height) };
}

/**
 * Where a popup asked at `at` goes once its size is known: measured before the first paint and
 * again whenever `deps` change (content that can make it wider or taller).
 */
export function usePopupPosition(ref: RefObject<HTMLElement | null>, at: Point, deps: DependencyList = []): Point {
  const [position, setPosition] = useState<Point>(at);
  useLayoutEffect(() => {
    const rect = ref.current?.getBoundingClientRect();
    const size = { width: rect?.width ?? 0, height: rect?.height ?? 0 };
    setPosition(keepInside(at, size, { width: window.innerWidth, height: window.innerHeight }));
  }, [at.x, at.y, ...deps]);
  return position;
}
