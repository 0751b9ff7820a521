// Keeps the popover window's size in step with its panels, and the user's resizing in the
// configuration. The page's own size changes come back as resize notifications too; those are
// told apart by a mark held while the page resizes and by the size the page asked for.

import { useCallback, useEffect, useRef, useState } from "react";
import { backendBridge } from "../../api/backendBridge";
import { currentWindow } from "../../shell/shell";
import {
  DEFAULT_PANEL_SIZES,
  sizesAfterBorderDrag,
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
    save();
  }, [ready, panelKey, applyWindowSize, save]);

  useEffect(() => {
    let alive = true;
    let end: (() => void) | undefined;
    void currentWindow
      .onResized(async (physical) => {
        if (!ready || resizing.current > 0) return;
        const scale = await currentWindow.scaleFactor().catch(() => 1);
        const logical = { width: Math.round(physical.width / scale), height: Math.round(physical.height / scale) };
        const asked = requested.current;
        if (asked && Math.abs(asked.width - logical.width) <= 1 && Math.abs(asked.height - logical.height) <= 1) {
          // The notification of the page's own last size change, arriving after its answer.
          requested.current = null;
          return;
        }
        requested.current = null;
        setSizes(sizesAfterUserResize(sizesRef.current, panelRef.current != null, physical, scale));
        window.clearTimeout(saveTimer.current);
        saveTimer.current = window.setTimeout(save, USER_RESIZE_SAVE_DELAY_MS);
      })
      .then((unlisten) => (alive ? (end = unlisten) : unlisten()));
    return () => {
      alive = false;
      end?.();
      window.clearTimeout(saveTimer.current);
    };
  }, [ready, save, setSizes]);

  const dragBorder = useCallback(
    (dx: number) => {
      setSizes(sizesAfterBorderDrag(sizesRef.current, dx));
      void applyWindowSize();
    },
    [applyWindowSize, setSizes],
  );

  return { sizes, setSizes, dragBorder, endBorderDrag: save };
}
