import { ConfirmDialog } from "../../components/ConfirmDialog";

export interface PortConflict {
  attemptedPort: number;
  suggestedPort: number;
  conflictLabel: string;
}

export interface PortConflictDialogProps {
  conflict: PortConflict | null;
  onConfirm(port: number): void;
  onCancel(): void;
}

export function PortConflictDialog({ conflict, onConfirm, onCancel }: PortConflictDialogProps) {
  return (
    <ConfirmDialog
      open={conflict != null}
      title="Port already in use"
      description={
        conflict ? (
          <>
            Port <span className="font-mono">{conflict.attemptedPort}</span> is already used by {conflict.conflictLabel}. Use port{" "}
            <span className="font-mono">{conflict.suggestedPort}</span> instead?
          </>
        ) : null
      }
      confirmLabel={conflict ? `Use port ${conflict.suggestedPort}` : "Use suggested port"}
      onConfirm={() => conflict && onConfirm(conflict.suggestedPort)}
      onCancel={onCancel}
    />
  );
}
