// Where the actions menu opens: at a point, kept inside the window with a fixed size budget,
// because its real size is only known after it has rendered.

export const MENU_WIDTH_BUDGET = 168;
export const MENU_HEIGHT_BUDGET = 420;
export const MENU_MARGIN = 8;

export interface Point {
  x: number;
  y: number;
}

function clamp(value: number, low: number, high: number): number {
  // A window smaller than the budget pins the menu to the margin rather than off the left/top edge.
  return Math.max(low, Math.min(value, high));
}

export function clampMenuPosition(point: Point, viewport: { width: number; height: number }): Point {
  return {
    x: clamp(point.x, MENU_MARGIN, viewport.width - MENU_WIDTH_BUDGET - MENU_MARGIN),
    y: clamp(point.y, MENU_MARGIN, viewport.height - MENU_HEIGHT_BUDGET - MENU_MARGIN),
  };
}

/** Below a "···" button, right-aligned with it. */
export function pointBelowButton(rect: { right: number; bottom: number }): Point {
  return { x: rect.right - MENU_WIDTH_BUDGET, y: rect.bottom + 4 };
}
