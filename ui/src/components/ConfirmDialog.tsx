// The confirmation pattern: an accessible alert dialog, centred, action on the right (on top in a
// narrow window).

import * as AlertDialog from "@radix-ui/react-alert-dialog";
import type { ReactNode } from "react";
import { buttonClass, type ButtonVariant } from "./Button";

export interface ConfirmDialogProps {
  open: boolean;
  title: ReactNode;
  description: ReactNode;
  confirmLabel: ReactNode;
  cancelLabel?: ReactNode;
  onConfirm(): void;
  /** Called for Cancel and for any other way of closing the dialog. */
  onCancel(): void;
  confirmDisabled?: boolean;
  /** The cache clearing confirms with a destructive button. */
  confirmVariant?: ButtonVariant;
  cancelDisabled?: boolean;
  children?: ReactNode;
}

export function ConfirmDialog({
  open,
  title,
  description,
  confirmLabel,
  cancelLabel = "Cancel",
  onConfirm,
  onCancel,
  confirmDisabled,
  confirmVariant = "default",
  cancelDisabled,
  children,
}: ConfirmDialogProps) {
  return (
    <AlertDialog.Root open={open} onOpenChange={(next) => !next && onCancel()}>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className="fixed inset-0 z-50 bg-overlay data-[state=open]:animate-[fade-in_var(--duration-base)_var(--ease-spring)]" />
        <AlertDialog.Content className="fixed left-1/2 top-1/2 z-50 w-[calc(100%-24px)] max-w-[28rem] -translate-x-1/2 -translate-y-1/2 rounded-xl border border-border bg-surface-strong p-5 text-text-primary shadow-xl data-[state=open]:animate-[zoom-fade-in_var(--duration-base)_var(--ease-spring)]">
          <div className="flex flex-col gap-1.5">
            <AlertDialog.Title className="text-base font-semibold">{title}</AlertDialog.Title>
            <AlertDialog.Description className="text-sm text-text-muted">{description}</AlertDialog.Description>
          </div>
          {children}
          <div className="mt-4 flex flex-col-reverse gap-2 sm:flex-row sm:justify-end">
            <AlertDialog.Cancel className={buttonClass("outline", "sm")} disabled={cancelDisabled}>{cancelLabel}</AlertDialog.Cancel>
            <AlertDialog.Action
              className={buttonClass(confirmVariant, "sm")}
              disabled={confirmDisabled}
              onClick={(event) => {
                event.preventDefault();
                onConfirm();
              }}
            >
              {confirmLabel}
            </AlertDialog.Action>
          </div>
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}
