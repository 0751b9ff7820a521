import { Eraser, Wand2 } from "lucide-react";
import { backendBridge } from "../../api/backendBridge";
import type { AppEntry, LauncherConfig, PortControlInfo, PortRegistry } from "../../api/types";
import { AppIcon } from "../icons/AppIcon";
import { Button } from "../../components/Button";
import { Switch } from "../../components/Switch";
import { cn } from "../../lib/cn";
import { autoModeOn, groupLabelText, isAppInRange, parsePortText } from "./portLogic";

export interface AppPortRowProps {
  app: AppEntry;
  registry: PortRegistry;
  allocationEnabled: boolean;
  control: PortControlInfo | undefined;
  editedText: string | undefined;
  error: string | undefined;
  onEdit(text: string): void;
  onAction(action: () => Promise<LauncherConfig>): void;
}

const CANNOT_APPLY = "The launcher cannot change this project's port.";

export function AppPortRow({ app, registry, allocationEnabled, control, editedText, error, onEdit, onAction }: AppPortRowProps) {
  const auto = autoModeOn(app);
  const canApply = control?.canApply !== false;
  const locked = !auto || !canApply;
  const portText = app.port != null ? String(app.port) : "";
  const shown = locked || editedText === undefined ? portText : editedText;
  const changed = !locked && editedText !== undefined && editedText !== portText;
  const assignable = allocationEnabled && auto && canApply;
  const group = groupLabelText(app.groupLabel);
  const title = !canApply ? control?.reason || CANNOT_APPLY : !auto ? "Original project port" : undefined;
  const note = error ?? (!canApply && control?.reason ? control.reason : null);

  return (
    <div className="flex items-center gap-3 border-b border-border px-3 py-2 last:border-b-0" data-testid={`port-row-${app.id}`}>
      <AppIcon value={app.icon} className="size-7 rounded-md bg-surface-strong" />
      <div className="min-w-0 flex-1">
        <div className="truncate text-sm font-medium">
          {app.name}
          {group ? <span className="text-text-muted"> · {group}</span> : null}
        </div>
        <div className="truncate font-mono text-xs text-text-muted">{app.devCommand || "—"}</div>
        {note ? <div className={cn("text-xs", error ? "text-danger" : "text-text-muted")}>{note}</div> : null}
      </div>
      <div className="flex items-center gap-1.5 text-xs text-text-muted">
        Auto
        <Switch
          checked={auto}
          label={`Auto-allocate port for ${app.name}`}
          disabled={!canApply && !auto}
          onCheckedChange={(enabled) => onAction(() => backendBridge.setAppAutoPort(app.id, enabled))}
        />
      </div>
      <input
        inputMode="numeric"
        aria-label={locked ? `Native port for ${app.name}` : `Port for ${app.name}`}
        className={cn(
          "h-8 w-20 rounded-md border border-border bg-surface-strong px-2 text-right font-mono text-sm outline-none focus:border-accent disabled:opacity-50",
          !locked && !isAppInRange(app, registry) && "border-warning",
        )}
        value={shown}
        readOnly={locked}
        disabled={locked}
        title={title}
        placeholder={locked ? "native" : assignable ? "auto" : "unique"}
        onChange={(event) => {
          if (!locked) onEdit(event.target.value);
        }}
      />
      {!locked ? (
        <>
          <Button
            size="sm"
            variant="ghost"
            aria-label="Auto-assign port"
            title={assignable ? "Auto-assign" : "Turn Auto on to assign from the range"}
            disabled={!assignable}
            onClick={() => onAction(() => backendBridge.autoAssignPort(app.id))}
          >
            <Wand2 size={14} aria-hidden />
          </Button>
          <Button
            size="sm"
            variant="ghost"
            aria-label="Clear port"
            title="Clear"
            onClick={() => onAction(() => backendBridge.reassignAppPort(app.id, null))}
          >
            <Eraser size={14} aria-hidden />
          </Button>
          <Button
            size="sm"
            disabled={!changed}
            onClick={() => onAction(() => backendBridge.reassignAppPort(app.id, parsePortText(editedText ?? "")))}
          >
            Save
          </Button>
        </>
      ) : null}
    </div>
  );
}
