import { useState } from "react";
import { AppIcon } from "../icons/AppIcon";
import { Switch } from "../../components/Switch";
import { cn } from "../../lib/cn";
import { WindowHeader } from "../../views/WindowHeader";
import { AllocateAllDialog } from "./AllocateAllDialog";
import { AppPortRow } from "./AppPortRow";
import { PortRangeEditor } from "./PortRangeEditor";
import {
  allocationEnabled as isAllocationEnabled,
  autoModeOn,
  groupLabelText,
  inUseCount,
  portList,
  portListEntryInRange,
  rangeSize,
} from "./portLogic";
import { usePortsWindow, type PortListOrder } from "./usePortsWindow";

const ORDERS: Array<[PortListOrder, string]> = [
  ["app-order", "By app order"],
  ["port-number", "By port number"],
];

/** The `ports` window: the port manager. */
export function PortsWindow() {
  const state = usePortsWindow();
  const [dialogOpen, setDialogOpen] = useState(false);
  const { config } = state;

  if (!config) {
    return <div className="flex h-full items-center justify-center text-sm text-text-muted">Loading…</div>;
  }
  const registry = config.portRegistry;
  const enabled = isAllocationEnabled(registry);
  const apps = config.apps;
  const list = portList(apps, registry.reserved);

  return (
    <div className="flex h-full flex-col">
      <WindowHeader title="Auto port allocation" />
      <div className="flex min-h-0 flex-1 flex-col gap-3 p-4">
        <section className="flex items-center gap-4 rounded-xl border border-border bg-surface p-4">
          <div className="min-w-0 flex-1">
            <h2 className="text-sm font-semibold">Use auto port allocation</h2>
            <p className="text-xs text-text-muted">
              {enabled
                ? "Apps with Auto on are assigned from the range below. Turn an app off to use its original project port (read-only)."
                : "Off: each app can use its own unique port. Per-app Auto switches stay saved."}
            </p>
          </div>
          <Switch checked={enabled} label="Use auto port allocation" onCheckedChange={(next) => void state.toggleAllocation(next)} />
        </section>

        <PortRangeEditor
          registry={registry}
          allocationEnabled={enabled}
          allocating={state.allocating}
          allocationError={state.allocationError}
          onSaved={state.setConfig}
          onAllocateAll={() => setDialogOpen(true)}
        />

        <div className="flex items-center gap-3">
          <div role="tablist" aria-label="Port list ordering" className="flex rounded-lg border border-border p-0.5 text-xs">
            {ORDERS.map(([order, label]) => (
              <button
                key={order}
                type="button"
                role="tab"
                aria-selected={state.order === order}
                className={cn("rounded-md px-3 py-1", state.order === order ? "bg-accent-fill text-white" : "text-text-muted hover:bg-surface")}
                onClick={() => state.setOrder(order)}
              >
                {label}
              </button>
            ))}
          </div>
          <span className="ml-auto text-xs tabular-nums text-text-muted" data-testid="range-usage">
            {inUseCount(apps, registry)} in use · {rangeSize(registry)} in range
          </span>
        </div>

        <div className="min-h-0 flex-1 overflow-y-auto rounded-xl border border-border bg-surface">
          {state.order === "app-order" ? (
            apps.length === 0 ? (
              <p className="p-4 text-sm text-text-muted">No apps registered.</p>
            ) : (
              apps.map((app) => (
                <AppPortRow
                  key={app.id}
                  app={app}
                  registry={registry}
                  allocationEnabled={enabled}
                  control={state.portControls[app.id]}
                  editedText={state.editedPorts[app.id]}
                  error={state.rowErrors[app.id]}
                  onEdit={(text) => state.setEditedPort(app.id, text)}
                  onAction={(action) => void state.runRowAction(app.id, action)}
                />
              ))
            )
          ) : list.length === 0 ? (
            <p className="p-4 text-sm text-text-muted">No ports assigned yet.</p>
          ) : (
            list.map((entry) => {
              const inRange = portListEntryInRange(entry, registry);
              const group = entry.kind === "app" ? groupLabelText(entry.app.groupLabel) : null;
              return (
                <div
                  key={`${entry.kind}:${entry.port}`}
                  className="flex items-center gap-3 border-b border-border px-3 py-2 last:border-b-0"
                  data-testid="port-list-entry"
                >
                  <span className={cn("w-16 rounded-md px-2 py-1 text-center font-mono text-xs", inRange ? "bg-surface-strong" : "bg-warning/25")}>
                    {entry.port}
                  </span>
                  {entry.kind === "app" ? (
                    <>
                      <AppIcon value={entry.app.icon} className="size-6 rounded-md bg-surface-strong" />
                      <div className="min-w-0 flex-1">
                        <div className="truncate text-sm">
                          {entry.app.name}
                          {group ? <span className="text-text-muted"> · {group}</span> : null}
                        </div>
                        <div className="truncate font-mono text-xs text-text-muted">{entry.app.devCommand || "—"}</div>
                      </div>
                      {!autoModeOn(entry.app) ? <span className="text-xs text-text-muted">native</span> : null}
                    </>
                  ) : (
                    <span className="flex-1 text-sm text-text-muted">Reserved</span>
                  )}
                  {!inRange ? <span className="text-xs text-warning">out of range</span> : null}
                </div>
              );
            })
          )}
        </div>
      </div>
      <AllocateAllDialog
        open={dialogOpen}
        allocating={state.allocating}
        onClose={() => setDialogOpen(false)}
        onAllocate={state.allocateAll}
      />
    </div>
  );
}
