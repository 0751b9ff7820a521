// Keeps the popover window's size in step with its panels, and the user's resizing in the
// configuration. The page's own size changes come back as resize notifications too; those are
// told apart by a mark held while the page resizes and by the size the page asked for.

import { useCallback, useEffect, useRef, useState } from "react";
import { backendBridge } from "../../api/backendBridge";
import { currentWindow } from "../../shell/shell";
import type { UiSettings } from "../../api/types";
import {
  DEFAULT_PANEL_SIZES,
  sizesAfterBorderDrag,
  sizesFromUi,
  sizesAfterUserResize,
  USER_RESIZE_SAVE_DELAY_MS,
  windowWidth,
  type PanelSizes,
} from "./panelGeometry";
import type { LogPanelState } from "./slots";

export function usePanelGeometry(logPanel: LogPanelState | null, ready: boolean) {
  const [sizes, setSizesState] = useState<PanelSizes>(DEFAULT_PANEL_SIZES);
  const sizesRef = useRef(sizes);
  const panelRef = useRef(logPanel);
  panelRef.current = logPanel;
  const resizing = useRef(0);
  const requested = useRef<{ width: number; height: number } | null>(null);
  const saveTimer = useRef<number | undefined>(undefined);
  const readyRef = useRef(ready);
  readyRef.current = ready;
  // A resize by the user before the first configuration has arrived, kept for when it does.
  const earlyResize = useRef<{ physical: { width: number; height: number }; scale: number } | null>(null);
  const firstSaveNeeded = useRef(true);

  const setSizes = useCallback((next: PanelSizes) => {
    sizesRef.current = next;
    setSizesState(next);
  }, []);

  const save = useCallback(() => {
    const s = sizesRef.current;
    const panel = panelRef.current;
    backendBridge
      .savePopoverPanelSizes(s.mainWidth, s.logWidth, s.height, panel != null, panel?.appId ?? null, panel?.tab ?? null)
      .catch(() => {});
  }, []);

  const applyWindowSize = useCallback(async () => {
    const width = Math.round(windowWidth(sizesRef.current, panelRef.current != null));
    const height = Math.round(sizesRef.current.height);
    resizing.current += 1;
    requested.current = { width, height };
    try {
      await currentWindow.setSize(width, height);
    } catch {
      // The page keeps its sizes as computed.
    } finally {
      resizing.current -= 1;
    }
  }, []);

  /** The first configuration's sizes, with a resize the user made before it arrived on top. */
  const takeFirstUi = useCallback(
    (ui: UiSettings, logOpen: boolean) => {
      let next = sizesFromUi(ui);
      const early = earlyResize.current;
      // The window shows at the size the shell restored from the same settings; only a size
      // other than that one is the user's.
      const restoredWidth = next.mainWidth + (ui.logPanelOpen === true ? next.logWidth : 0);
      if (early) {
        const width = Math.round(early.physical.width / (early.scale || 1));
        const height = Math.round(early.physical.height / (early.scale || 1));
        if (width !== restoredWidth || height !== next.height) next = sizesAfterUserResize(next, logOpen, early.physical, early.scale);
      }
      earlyResize.current = null;
      // Restoring what is stored already needs no write.
      firstSaveNeeded.current =
        next.mainWidth !== ui.mainPanelWidth ||
        next.logWidth !== ui.logPanelWidth ||
        next.height !== ui.windowHeight ||
        logOpen !== (ui.logPanelOpen === true);
      setSizes(next);
    },
    [setSizes],
  );

  // Panel opened, closed, or switched app or tab (the first restore included).
  const panelKey = logPanel ? `${logPanel.appId}\u0000${logPanel.tab}` : null;
  const first = useRef(true);
  useEffect(() => {
    if (!ready) return;
    const isFirst = first.current;
    first.current = false;
    void applyWindowSize().then(() => {
      if (isFirst || panelRef.current != null) backendBridge.ensurePopoverOnScreen().catch(() => {});
    });
    if (!isFirst || firstSaveNeeded.current) save();
  }, [ready, panelKey, applyWindowSize, save]);

  useEffect(() => {
    let alive = true;
    let end: (() => void) | undefined;
    void currentWindow
      .onResized(async (physical) => {
        if (resizing.current > 0) return;
        const scale = await currentWindow.scaleFactor().catch(() => 1);
        if (!readyRef.current) {
          earlyResize.current = { physical, scale };
          return;
        }
        const logical = { width: Math.round(physical.width / scale), height: Math.round(physical.height / scale) };
        const asked = requested.current;
        if (asked && Math.abs(asked.width - logical.width) <= 1 && Math.abs(asked.height - logical.height) <= 1) {
          // The notification of the page's own last size change, arriving after its answer.
          requested.current = null;
          return;
        }
        requested.current = null;
        const next = sizesAfterUserResize(sizesRef.current, panelRef.current != null, physical, scale);
        const now = sizesRef.current;
        // The window's own size told again (as its first show does) is no resize: taken as one, it
        // rendered the whole popover again during its first paint and wrote the sizes back.
        if (next.mainWidth === now.mainWidth && next.logWidth === now.logWidth && next.height === now.height) return;
        setSizes(next);
        window.clearTimeout(saveTimer.current);
        saveTimer.current = window.setTimeout(save, USER_RESIZE_SAVE_DELAY_MS);
      })
      .then((unlisten) => (alive ? (end = unlisten) : unlisten()));
    return () => {
      alive = false;
      end?.();
      window.clearTimeout(saveTimer.current);
    };
  }, [save, setSizes]);

  const dragBorder = useCallback(
    (dx: number) => {
      setSizes(sizesAfterBorderDrag(sizesRef.current, dx));
      void applyWindowSize();
    },
    [applyWindowSize, setSizes],
  );

  return { sizes, takeFirstUi, dragBorder, endBorderDrag: save };
}
