import { Check, Ellipsis } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useMenuKeyboard } from "../../lib/menuKeyboard";
import { processControl } from "../../shell/shell";
import { toolbarMenuLeft } from "./panelGeometry";

export const TOOLBAR_MENU_WIDTH = 212;

export interface PopoverToolbarMenuProps {
  showGroup: boolean;
  onScanFolder(): void;
  onToggleShowGroup(): void;
  onPortAllocation(): void;
  onSetupCursor(): void;
}

export function PopoverToolbarMenu({ showGroup, onScanFolder, onToggleShowGroup, onPortAllocation, onSetupCursor }: PopoverToolbarMenuProps) {
  const [place, setPlace] = useState<{ left: number; top: number } | null>(null);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!place) return;
    const onPress = (event: MouseEvent) => {
      const target = event.target as Node;
      if (button.current?.contains(target) || menu.current?.contains(target)) return;
      setPlace(null);
    };
    document.addEventListener("mousedown", onPress);
    return () => document.removeEventListener("mousedown", onPress);
  }, [place]);
  useMenuKeyboard(menu, place != null, () => setPlace(null), button);

  const toggle = () => {
    if (place) return setPlace(null);
    const rect = button.current!.getBoundingClientRect();
    setPlace({ left: toolbarMenuLeft(rect.right, window.innerWidth, TOOLBAR_MENU_WIDTH), top: rect.bottom + 6 });
  };
  const run = (action: () => void) => () => {
    setPlace(null);
    action();
  };
  const item = "flex w-full items-center gap-2 rounded-md px-2.5 py-1.5 text-left text-[13px] hover:bg-accent-fill hover:text-white focus-visible:bg-accent-fill focus-visible:text-white focus-visible:outline-none";

  return (
    <>
      <button
        ref={button}
        type="button"
        aria-label="More options"
        aria-haspopup="menu"
        aria-expanded={place != null}
        onClick={toggle}
        className="rounded-md p-1.5 text-text-muted hover:bg-surface hover:text-text-primary"
      >
        <Ellipsis className="size-4" aria-hidden />
      </button>
      {place && (
        <div
          ref={menu}
          role="menu"
          aria-label="More options"
          style={{ left: place.left, top: place.top, minWidth: TOOLBAR_MENU_WIDTH }}
          className="fixed z-30 rounded-lg border border-border bg-surface-strong p-1 shadow-lg"
        >
          <button type="button" role="menuitem" className={item} onClick={run(onScanFolder)}>
            Scan folder
          </button>
          <button type="button" role="menuitemcheckbox" aria-checked={showGroup} className={item} onClick={onToggleShowGroup}>
            <span className="w-4">{showGroup && <Check className="size-3.5" aria-hidden />}</span>
            Show group
          </button>
          <div role="separator" className="my-1 h-px bg-border" />
          <button type="button" role="menuitem" className={item} onClick={run(onPortAllocation)}>
            Auto port allocation
          </button>
          <div role="separator" className="my-1 h-px bg-border" />
          <button type="button" role="menuitem" className={item} onClick={run(onSetupCursor)}>
            <span className="w-4 text-center">⌘</span>
            Setup Cursor
          </button>
          <div role="separator" className="my-1 h-px bg-border" />
          <button type="button" role="menuitem" className={item} onClick={run(() => void processControl.quit().catch(() => undefined))}>
            Quit
          </button>
        </div>
      )}
    </>
  );
}
