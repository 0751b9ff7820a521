// A tooltip the page draws itself, kept inside the window as the menus are. The engine's own
// tooltip for a `title` is placed by the toolkit: next to a button at the window's edge it runs
// past that edge, and it stays up over whatever the button's click opens.

import { cloneElement, useEffect, useId, useLayoutEffect, useRef, useState, type ReactElement } from "react";
import { createPortal } from "react-dom";
import { keepInside, POPUP_MARGIN, type Point } from "../lib/popupPlacement";

const SHOW_DELAY_MS = 500;
const GAP = 6;

export interface TooltipProps {
  text: string;
  /** The control described; a disabled one too, since the hover is taken around it. */
  children: ReactElement<{ "aria-describedby"?: string }>;
}

/** Above the anchor when there is room, else below it; centred on it, then kept inside the window. */
export function tooltipPlace(anchor: DOMRect, tip: { width: number; height: number }, viewport: { width: number; height: number }): Point {
  const above = anchor.top - GAP - tip.height;
  const y = above >= POPUP_MARGIN ? above : anchor.bottom + GAP;
  return keepInside({ x: anchor.left + anchor.width / 2 - tip.width / 2, y }, tip, viewport);
}

export function Tooltip({ text, children }: TooltipProps) {
  const id = useId();
  const anchor = useRef<HTMLSpanElement>(null);
  const tip = useRef<HTMLDivElement>(null);
  const timer = useRef<number | undefined>(undefined);
  const [open, setOpen] = useState(false);
  const [place, setPlace] = useState<Point | null>(null);

  const hide = () => {
    window.clearTimeout(timer.current);
    setOpen(false);
    setPlace(null);
  };
  const show = () => {
    window.clearTimeout(timer.current);
    timer.current = window.setTimeout(() => setOpen(true), SHOW_DELAY_MS);
  };
  useEffect(() => () => window.clearTimeout(timer.current), []);

  // Measured before the first paint, so it never shows where it would be cut.
  useLayoutEffect(() => {
    if (!open || !anchor.current || !tip.current) return;
    const size = tip.current.getBoundingClientRect();
    setPlace(tooltipPlace(anchor.current.getBoundingClientRect(), { width: size.width, height: size.height }, { width: window.innerWidth, height: window.innerHeight }));
  }, [open, text]);

  return (
    <span
      ref={anchor}
      className="inline-flex"
      onPointerEnter={show}
      onPointerLeave={hide}
      onPointerDown={hide}
      onFocus={show}
      onBlur={hide}
      onKeyDown={(event) => {
        if (event.key === "Escape") hide();
      }}
    >
      {cloneElement(children, { "aria-describedby": open ? id : undefined })}
      {open
        ? createPortal(
            <div
              ref={tip}
              id={id}
              role="tooltip"
              style={{ position: "fixed", left: place?.x ?? 0, top: place?.y ?? 0, visibility: place ? "visible" : "hidden" }}
              className="pointer-events-none z-[60] max-w-[18rem] rounded-md border border-border bg-surface-strong px-2 py-1 text-xs text-text-primary shadow-lg"
            >
              {text}
            </div>,
            document.body,
          )
        : null}
    </span>
  );
}
