// The sheet pattern of the page's own dialogs: bottom sheet in a small window, centred in a larger
// one. Plain sheets close on an overlay click; "locked" sheets (wizard, bulk import) ignore the
// overlay and Escape and show a bare "✕".

import * as Dialog from "@radix-ui/react-dialog";
import { X } from "lucide-react";
import type { ReactNode } from "react";
import { cn } from "../lib/cn";

export interface SheetProps {
  open: boolean;
  onClose(): void;
  title: ReactNode;
  /** Small upper-case line above the title. */
  kind?: ReactNode;
  /** Overlay presses and Escape do nothing; the close button shows "✕" without a label. */
  locked?: boolean;
  className?: string;
  children?: ReactNode;
  footer?: ReactNode;
}

export function Sheet({ open, onClose, title, kind, locked = false, className, children, footer }: SheetProps) {
  return (
    <Dialog.Root open={open} onOpenChange={(next) => !next && onClose()} modal>
      <Dialog.Portal>
        <Dialog.Overlay
          data-testid="sheet-overlay"
          // A click on the overlay itself closes a plain sheet; clicks inside the sheet bubble
          // here too, so only the overlay as the target counts.
          onClick={(event) => {
            if (!locked && event.target === event.currentTarget) onClose();
          }}
          className="fixed inset-0 z-40 flex items-end justify-center bg-overlay p-3 sm:items-center"
        >
          <Dialog.Content
            aria-describedby={undefined}
            onPointerDownOutside={(event) => event.preventDefault()}
            onInteractOutside={(event) => event.preventDefault()}
            onEscapeKeyDown={(event) => locked && event.preventDefault()}
            className={cn(
              "flex max-h-full w-full max-w-lg flex-col overflow-hidden rounded-xl border border-border bg-surface-strong text-text-primary shadow-xl",
              className,
            )}
          >
            <div className="flex items-start gap-2 border-b border-border px-4 py-3">
              <div className="min-w-0 flex-1">
                {kind != null && <div className="text-[10px] font-semibold uppercase tracking-wide text-text-muted">{kind}</div>}
                <Dialog.Title className="truncate text-base font-semibold">{title}</Dialog.Title>
              </div>
              {locked ? (
                <button type="button" onClick={onClose} className="rounded-md px-1.5 text-text-muted hover:bg-surface">
                  ✕
                </button>
              ) : (
                <Dialog.Close aria-label="Close" className="rounded-md p-1 text-text-muted hover:bg-surface">
                  <X className="size-4" aria-hidden />
                </Dialog.Close>
              )}
            </div>
            <div className="min-h-0 flex-1 overflow-auto px-4 py-3">{children}</div>
            {footer != null && <div className="flex justify-end gap-2 border-t border-border px-4 py-3">{footer}</div>}
          </Dialog.Content>
        </Dialog.Overlay>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
