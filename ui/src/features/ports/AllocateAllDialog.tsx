import { useEffect, useRef, useState } from "react";
import { backendBridge } from "../../api/backendBridge";
import type { PortAllocationTarget } from "../../api/types";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { Switch } from "../../components/Switch";
import { groupLabelText, reasonLabel, targetCountText } from "./portLogic";

export interface AllocateAllDialogProps {
  open: boolean;
  allocating: boolean;
  onClose(): void;
  /** Resolves true once the allocation succeeded. */
  onAllocate(force: boolean): Promise<boolean>;
}

export function AllocateAllDialog({ open, allocating, onClose, onAllocate }: AllocateAllDialogProps) {
  const [force, setForce] = useState(false);
  const [targets, setTargets] = useState<PortAllocationTarget[]>([]);
  const [loading, setLoading] = useState(false);
  const seq = useRef(0);

  useEffect(() => {
    if (open) setForce(false);
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const mine = ++seq.current;
    setLoading(true);
    backendBridge
      .previewAllocateAll(force)
      .then(
        (next) => {
          if (mine === seq.current) setTargets(next);
        },
        () => {},
      )
      .finally(() => {
        if (mine === seq.current) setLoading(false);
      });
  }, [open, force]);

  const allocate = async () => {
    if (await onAllocate(force)) onClose();
  };

  return (
    <ConfirmDialog
      open={open}
      onCancel={() => {
        if (!allocating) onClose();
      }}
      onConfirm={() => void allocate()}
      title="Allocate all ports"
      description="Reassigns ports so apps are in range and conflict-free. Same group increments by 1; different groups start 100 apart."
      confirmLabel={allocating ? "Allocating…" : "Allocate"}
      confirmDisabled={allocating || loading || targets.length === 0}
      cancelDisabled={allocating}
    >
      <div className="mt-3 flex items-center justify-between gap-3 text-sm">
        <span>Force reassign all apps (including in-range ones)</span>
        <Switch checked={force} onCheckedChange={setForce} label="Force reassign all apps (including in-range ones)" />
      </div>
      <div className="mt-3 max-h-[13rem] overflow-y-auto rounded-lg border border-border p-2 text-sm" data-testid="allocate-targets">
        <div className="mb-1 text-xs font-medium text-text-muted">{loading ? "Loading targets…" : targetCountText(targets.length)}</div>
        {targets.length === 0 && !loading ? (
          <p className="text-xs text-text-muted">Nothing to reassign. Toggle “Force reassign all” to reallocate every app.</p>
        ) : (
          targets.map((target) => {
            const group = groupLabelText(target.groupLabel);
            return (
              <div key={target.appId} className="flex items-center gap-2 py-1">
                <span className="min-w-0 flex-1 truncate">
                  {target.appName || target.appId}
                  {group ? <span className="ml-1 text-text-muted">{group}</span> : null}
                </span>
                <span className="font-mono text-xs">{target.currentPort ?? "—"}</span>
                <span className="rounded-pill bg-warning/15 px-2 py-0.5 text-[11px] font-medium">{reasonLabel(target.reason)}</span>
              </div>
            );
          })
        )}
      </div>
    </ConfirmDialog>
  );
}
