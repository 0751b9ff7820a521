// The sheet that the add-app wizard and bulk import share: their own header with a step line and
// a progress bar; neither the overlay nor Escape closes it, only its buttons do.

import * as Dialog from "@radix-ui/react-dialog";
import type { ReactNode } from "react";
import { cn } from "../../lib/cn";

export function WizardSheet({
  open,
  stepLine,
  title,
  subtitle,
  steps,
  current,
  onClose,
  error,
  footer,
  className,
  children,
}: {
  open: boolean;
  /** The small line above the title, e.g. "Add app · 2/4". */
  stepLine: string;
  title: ReactNode;
  subtitle?: ReactNode;
  steps: number;
  /** Index of the current step, from 0. */
  current: number;
  onClose(): void;
  error: string | null;
  footer: ReactNode;
  className?: string;
  children: ReactNode;
}) {
  return (
    <Dialog.Root open={open} modal>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 flex items-end justify-center bg-overlay p-3 sm:items-center min-[640px]:items-center">
          <Dialog.Content
            aria-describedby={undefined}
            onPointerDownOutside={(event) => event.preventDefault()}
            onInteractOutside={(event) => event.preventDefault()}
            onEscapeKeyDown={(event) => event.preventDefault()}
            className={cn(
              "flex max-h-[90vh] w-full max-w-[28rem] flex-col overflow-hidden rounded-xl border border-border bg-surface-strong text-text-primary shadow-xl",
              className,
            )}
          >
            <div className="flex items-start gap-2 px-4 pt-3 pb-2">
              <div className="min-w-0 flex-1">
                <div className="text-[11px] text-text-muted">{stepLine}</div>
                <Dialog.Title className="truncate text-base font-semibold">{title}</Dialog.Title>
                {subtitle != null && <div className="mt-0.5 text-xs text-text-muted">{subtitle}</div>}
              </div>
              <button type="button" onClick={onClose} className="rounded-md px-1.5 text-text-muted hover:bg-surface">
                ✕
              </button>
            </div>
            <div className="flex gap-1 px-4 pb-2" aria-hidden>
              {Array.from({ length: steps }, (_, i) => (
                <div key={i} className={cn("h-1 flex-1 rounded-full", i <= current ? "bg-accent" : "bg-border")} />
              ))}
            </div>
            <div className="min-h-0 flex-1 overflow-auto px-4 py-3">
              {children}
              {error != null && (
                <div role="alert" className="mt-3 whitespace-pre-wrap break-words rounded-lg border border-danger/40 bg-danger/10 px-3 py-2 text-xs text-danger">
                  {error}
                </div>
              )}
            </div>
            <div className="flex items-center justify-between gap-2 border-t border-border px-4 py-3">{footer}</div>
          </Dialog.Content>
        </Dialog.Overlay>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

/** The folder step: a large dashed button, and the chosen folder under it. */
export function FolderStep({ label, busy, folder, onChoose }: { label: string; busy: boolean; folder: string; onChoose(): void }) {
  return (
    <div>
      <button
        type="button"
        disabled={busy}
        onClick={onChoose}
        className="flex h-24 w-full items-center justify-center rounded-xl border-2 border-dashed border-border text-sm font-medium text-text-muted hover:border-accent hover:text-accent disabled:opacity-50"
      >
        {label}
      </button>
      {folder !== "" && (
        <div className="mt-3 rounded-lg border border-success/40 bg-success/10 px-3 py-2 text-xs">
          <div className="font-semibold text-success">Selected</div>
          <div className="break-all font-mono">{folder}</div>
        </div>
      )}
    </div>
  );
}
