// Panel sizes of the popover in logical pixels, and how the window size follows them.

import type { UiSettings } from "../../api/types";

export interface PanelSizes {
  mainWidth: number;
  logWidth: number;
  height: number;
}

export const DEFAULT_PANEL_SIZES: PanelSizes = { mainWidth: 480, logWidth: 480, height: 640 };
export const MIN_MAIN_WIDTH = 320;
export const MIN_LOG_WIDTH = 240;
export const USER_RESIZE_SAVE_DELAY_MS = 300;

const positive = (value: number | null | undefined, fallback: number) =>
  typeof value === "number" && Number.isFinite(value) && value > 0 ? value : fallback;

export function sizesFromUi(ui: UiSettings | null | undefined): PanelSizes {
  return {
    mainWidth: positive(ui?.mainPanelWidth, DEFAULT_PANEL_SIZES.mainWidth),
    logWidth: positive(ui?.logPanelWidth, DEFAULT_PANEL_SIZES.logWidth),
    height: positive(ui?.windowHeight, DEFAULT_PANEL_SIZES.height),
  };
}

export function windowWidth(sizes: PanelSizes, logOpen: boolean): number {
  return logOpen ? sizes.mainWidth + sizes.logWidth : sizes.mainWidth;
}

/** Sizes after the user resized the window to `physical` pixels at `scale`. */
export function sizesAfterUserResize(
  sizes: PanelSizes,
  logOpen: boolean,
  physical: { width: number; height: number },
  scale: number,
): PanelSizes {
  const factor = scale > 0 && Number.isFinite(scale) ? scale : 1;
  const width = Math.round(physical.width / factor);
  const height = Math.round(physical.height / factor);
  return logOpen
    ? { ...sizes, logWidth: Math.max(MIN_LOG_WIDTH, width - sizes.mainWidth), height }
    : { ...sizes, mainWidth: Math.max(MIN_MAIN_WIDTH, width), height };
}

/** Moves the border between the panels by `dx`; neither panel goes under its minimum. */
export function sizesAfterBorderDrag(sizes: PanelSizes, dx: number): PanelSizes {
  let main = sizes.mainWidth + dx;
  let log = sizes.logWidth - dx;
  if (main < MIN_MAIN_WIDTH) {
    log -= MIN_MAIN_WIDTH - main;
    main = MIN_MAIN_WIDTH;
  }
  if (log < MIN_LOG_WIDTH) {
    main -= MIN_LOG_WIDTH - log;
    log = MIN_LOG_WIDTH;
  }
  return { ...sizes, mainWidth: Math.max(MIN_MAIN_WIDTH, main), logWidth: Math.max(MIN_LOG_WIDTH, log) };
}

/** The toolbar menu's left edge: under the button's right end, kept 8 px inside the window. */
export function toolbarMenuLeft(buttonRight: number, windowWidthPx: number, menuWidth = 212): number {
  return Math.max(8, Math.min(buttonRight - menuWidth, windowWidthPx - menuWidth - 8));
}
