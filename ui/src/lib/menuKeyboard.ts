// The keyboard of a floating menu: opened, it takes the focus on its first item; the arrow keys
// (and Home, End) move between its items; Escape closes it and gives the focus back to what had
// it before (the menu's button), so Tab goes on from there instead of from the page's start.

import { useEffect, useRef, type RefObject } from "react";

const ITEMS = '[role="menuitem"], [role="menuitemcheckbox"], [role="menuitemradio"]';

function enabledItems(menu: HTMLElement): HTMLElement[] {
  return [...menu.querySelectorAll<HTMLElement>(ITEMS)].filter((item) => !item.matches(":disabled") && item.getAttribute("aria-disabled") !== "true");
}

/** The item the key moves to from `current` (wrapping round), or null for a key menus leave alone. */
export function nextItemIndex(key: string, current: number, count: number): number | null {
  if (count === 0) return null;
  switch (key) {
    case "ArrowDown":
      return current < 0 ? 0 : (current + 1) % count;
    case "ArrowUp":
      return current < 0 ? count - 1 : (current - 1 + count) % count;
    case "Home":
      return 0;
    case "End":
      return count - 1;
    default:
      return null;
  }
}

/**
 * While `open`, runs the menu's keyboard. `returnTo` names the button focus goes back to on
 * Escape; without it, what had the focus when the menu opened gets it back.
 */
export function useMenuKeyboard(menu: RefObject<HTMLElement | null>, open: boolean, onEscape: () => void, returnTo?: RefObject<HTMLElement | null>): void {
  const escape = useRef(onEscape);
  escape.current = onEscape;
  useEffect(() => {
    if (!open) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const root = menu.current;
    if (root) enabledItems(root)[0]?.focus({ preventScroll: true });
    const onKey = (event: KeyboardEvent) => {
      const element = menu.current;
      if (!element) return;
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        escape.current();
        (returnTo?.current ?? before)?.focus({ preventScroll: true });
        return;
      }
      if (!element.contains(document.activeElement)) return;
      const items = enabledItems(element);
      const next = nextItemIndex(event.key, items.indexOf(document.activeElement as HTMLElement), items.length);
      if (next == null) return;
      event.preventDefault();
      event.stopPropagation();
      items[next].focus({ preventScroll: true });
    };
    document.addEventListener("keydown", onKey, true);
    return () => document.removeEventListener("keydown", onKey, true);
  }, [open, menu, returnTo]);
}
