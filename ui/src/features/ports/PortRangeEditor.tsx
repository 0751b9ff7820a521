import { useState } from "react";
import { backendBridge } from "../../api/backendBridge";
import type { LauncherConfig, PortRegistry } from "../../api/types";
import { Button } from "../../components/Button";
import { Tooltip } from "../../components/Tooltip";
import { errorText } from "../../shell/shell";
import { checkRange, joinReserved } from "./portLogic";

const FIELD = "h-8 w-full rounded-md border border-border bg-surface-strong px-2.5 text-sm outline-none focus:border-accent";

export interface PortRangeEditorProps {
  registry: PortRegistry;
  allocationEnabled: boolean;
  allocating: boolean;
  allocationError: string | null;
  onSaved(config: LauncherConfig): void;
  onAllocateAll(): void;
}

/** The range card. Its fields are filled once, when it is first shown, and never refilled. */
export function PortRangeEditor({ registry, allocationEnabled, allocating, allocationError, onSaved, onAllocateAll }: PortRangeEditorProps) {
  const [minText, setMinText] = useState(() => String(registry.min));
  const [maxText, setMaxText] = useState(() => String(registry.max));
  const [reservedText, setReservedText] = useState(() => joinReserved(registry.reserved));
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);

  const changed =
    minText !== String(registry.min) || maxText !== String(registry.max) || reservedText !== joinReserved(registry.reserved);

  const typed = (set: (text: string) => void) => (event: React.ChangeEvent<HTMLInputElement>) => {
    set(event.target.value);
    setSaved(false);
  };

  const onSave = async () => {
    setError(null);
    setSaved(false);
    const check = checkRange(minText, maxText, reservedText);
    if (!check.ok) {
      setError(check.error);
      return;
    }
    try {
      onSaved(await backendBridge.savePortRegistry({ min: check.min, max: check.max, reserved: check.reserved } as PortRegistry));
      setSaved(true);
    } catch (reason) {
      setError(errorText(reason));
    }
  };

  const numeric = { inputMode: "numeric" as const, autoComplete: "off", spellCheck: false, className: FIELD };
  return (
    <section className="rounded-xl border border-border bg-surface p-4" aria-labelledby="port-range-heading">
      <h2 id="port-range-heading" className="mb-3 text-sm font-semibold">
        Port range
      </h2>
      <div className="grid grid-cols-[1fr_1fr_2fr] gap-3">
        <label className="flex flex-col gap-1 text-xs font-medium text-text-muted">
          Min
          <input {...numeric} value={minText} onChange={typed(setMinText)} />
        </label>
        <label className="flex flex-col gap-1 text-xs font-medium text-text-muted">
          Max
          <input {...numeric} value={maxText} onChange={typed(setMaxText)} />
        </label>
        <label className="flex flex-col gap-1 text-xs font-medium text-text-muted">
          Reserved (comma-separated)
          <input className={FIELD} placeholder="e.g. 30000, 30050" value={reservedText} onChange={typed(setReservedText)} />
        </label>
      </div>
      <div className="mt-2 flex flex-col gap-1 text-xs">
        {allocationError ? <p className="text-danger">{allocationError}</p> : null}
        {error ? <p className="text-danger">{error}</p> : saved ? <p className="text-success">Range saved.</p> : null}
        <p className="text-text-muted">
          Default 30000-39999. When Auto is on, apps without an explicit port are assigned from this range. Apps with Auto off
          use their original project port (read-only).
        </p>
      </div>
      <div className="mt-3 flex justify-end gap-2">
        {changed ? (
          <Button size="sm" onClick={() => void onSave()}>
            Save range
          </Button>
        ) : null}
        <Tooltip
          text={
            allocationEnabled
              ? "Reassign out-of-range / conflicting apps. Same group +1, between groups +100."
              : "Turn on auto port allocation to allocate from this range"
          }
        >
          <Button size="sm" variant="outline" disabled={allocating || !allocationEnabled} onClick={onAllocateAll}>
            {allocating ? "Allocating…" : "Allocate all"}
          </Button>
        </Tooltip>
      </div>
    </section>
  );
}
