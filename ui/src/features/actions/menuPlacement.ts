// Where the actions menu opens: at a point, kept inside the window with a fixed size budget
// before it has rendered, then by its real size (`usePopupPosition`).

import { keepInside, POPUP_MARGIN, type Point } from "../../lib/popupPlacement";

export type { Point } from "../../lib/popupPlacement";

export const MENU_WIDTH_BUDGET = 168;
export const MENU_HEIGHT_BUDGET = 420;
export const MENU_MARGIN = POPUP_MARGIN;

export function clampMenuPosition(point: Point, viewport: { width: number; height: number }): Point {
  return keepInside(point, { width: MENU_WIDTH_BUDGET, height: MENU_HEIGHT_BUDGET }, viewport, MENU_MARGIN);
}

/** Below a "···" button, right-aligned with it. */
export function pointBelowButton(rect: { right: number; bottom: number }): Point {
  return { x: rect.right - MENU_WIDTH_BUDGET, y: rect.bottom + 4 };
}
