import { ChevronDown, FolderPlus, Trash2 } from "lucide-react";
import { memo, useState, type CSSProperties } from "react";
import { backendBridge } from "../../api/backendBridge";
import type { AppEntry, Mode } from "../../api/types";
import { FILLED } from "../../components/Button";
import { cn } from "../../lib/cn";
import { errorText } from "../../shell/shell";
import { AppIcon } from "../icons/AppIcon";
import { DOT_CLASS, offeredModes } from "./appState";
import { AppRow, DragHandle, ModeSwitch, type DragHandleProps } from "./AppRow";
import type { ListActions, ListState } from "./listContext";
import { isActive, isAppRunning, type GroupTarget, type Section, type SnapshotIndex } from "./listModel";

export const GROUP_PREVIEW_COUNT = 5;

function groupDot(apps: readonly AppEntry[], snapshots: SnapshotIndex): keyof typeof DOT_CLASS {
  const snaps = apps.flatMap((app) => snapshots.get(app.id) ?? []);
  if (snaps.some((s) => s.hasError)) return "danger";
  if (snaps.some((s) => s.status === "starting")) return "accent";
  if (snaps.some((s) => s.status === "running")) return "success";
  return "faint";
}

export function GroupRunControl({
  apps,
  snapshots,
  list,
  actions,
  onFailure,
}: {
  apps: AppEntry[];
  snapshots: SnapshotIndex;
  list: ListState;
  actions: ListActions;
  /** The first refused start or stop's text, or null when a press begins. */
  onFailure?(text: string | null): void;
}) {
  const modes: Mode[] = [];
  if (apps.some((a) => offeredModes(a).includes("dev"))) modes.push("dev");
  if (apps.some((a) => offeredModes(a).includes("prod"))) modes.push("prod");
  const first = apps.find((a) => a.preferredMode != null);
  const [mode, setMode] = useState<Mode>(first?.preferredMode === "prod" ? "prod" : "dev");
  const [busy, setBusy] = useState(false);
  if (modes.length === 0) return null;
  const chosen = modes.includes(mode) ? mode : modes[0];

  const snapOf = (app: AppEntry) => snapshots.get(app.id)?.find((s) => s.mode === chosen);
  const running = apps.filter((app) => isActive(snapOf(app)));
  const anyStarting = apps.some((app) => (snapshots.get(app.id) ?? []).some((s) => s.status === "starting"));
  const anyBuilding = apps.some((app) => list.buildingIds.has(app.id));

  const press = () => {
    setBusy(true);
    onFailure?.(null);
    let calls: Array<Promise<unknown>>;
    if (running.length > 0) calls = running.map((app) => backendBridge.processStop(app.id, chosen));
    else {
      const toStart = apps.filter((app) => offeredModes(app).includes(chosen) && !isActive(snapOf(app)));
      if (toStart.length > 0) {
        const followed = toStart.find((app) => app.id === list.logPanelAppId) ?? toStart[0];
        actions.onAppStarted(followed, chosen);
      }
      calls = toStart.map((app) => backendBridge.processStart(app.id, chosen));
    }
    Promise.all(calls)
      .catch((error: unknown) => onFailure?.(errorText(error)))
      .finally(() => {
        setBusy(false);
        actions.onRefresh();
      });
  };

  return (
    <div className="flex items-center gap-1.5" onClick={(event) => event.stopPropagation()}>
      <ModeSwitch modes={modes} value={chosen} onChange={setMode} />
      <button
        type="button"
        disabled={busy || anyStarting || anyBuilding}
        onClick={press}
        className={cn(
          "h-6 min-w-12 rounded-md px-2 text-[11px] font-semibold disabled:pointer-events-none",
          running.length > 0 ? FILLED.danger : FILLED.success,
        )}
      >
        {running.length > 0 ? "Stop" : "Start"}
      </button>
    </div>
  );
}

export interface GroupCardProps {
  section: Section;
  /** The section's apps in the full, unfiltered list: what removing the group removes. */
  allApps: AppEntry[];
  snapshots: SnapshotIndex;
  target: GroupTarget | undefined;
  list: ListState;
  actions: ListActions;
  collapsed: boolean;
  expanded: boolean;
  onToggleCollapsed(): void;
  onToggleExpanded(): void;
  handle?: DragHandleProps;
  style?: CSSProperties;
  cardRef?(element: HTMLElement | null): void;
  /** The card's place in a windowed list, by which the list learns its height. */
  dataIndex?: number;
  dragging?: boolean;
}

export const GroupCard = memo(function GroupCard({
  section,
  allApps,
  snapshots,
  target,
  list,
  actions,
  collapsed,
  expanded,
  onToggleCollapsed,
  onToggleExpanded,
  handle,
  style,
  cardRef,
  dataIndex,
  dragging,
}: GroupCardProps) {
  const { apps, label } = section;
  const runningCount = apps.filter((app) => isAppRunning(snapshots, app.id)).length;
  const shown = expanded ? apps : apps.slice(0, GROUP_PREVIEW_COUNT);
  const hidden = apps.length - GROUP_PREVIEW_COUNT;
  const [runFailure, setRunFailure] = useState<string | null>(null);
  return (
    <section
      ref={cardRef}
      style={style}
      data-section-key={section.key}
      data-index={dataIndex}
      aria-label={label}
      className={cn("rounded-xl border border-border bg-surface", dragging && "opacity-60")}
    >
      <div className="flex h-10 items-center gap-2 px-2">
        {handle && <DragHandle handle={handle} />}
        <button
          type="button"
          aria-label={collapsed ? `Expand ${label}` : `Collapse ${label}`}
          aria-expanded={!collapsed}
          onClick={onToggleCollapsed}
          className="relative flex size-7 shrink-0 items-center justify-center rounded-md hover:bg-surface-strong"
        >
          {collapsed ? (
            <>
              <AppIcon value={apps[0]?.icon} className="size-6" iconClassName="size-4" />
              <span className={cn("absolute -bottom-0.5 -right-0.5 size-2.5 rounded-full ring-2 ring-app-bg", DOT_CLASS[groupDot(apps, snapshots)])} />
            </>
          ) : (
            <ChevronDown className="size-4 text-text-muted" aria-hidden />
          )}
        </button>
        <button type="button" onClick={onToggleCollapsed} className="min-w-0 truncate text-left text-[13px] font-semibold">
          {label}
        </button>
        <span className="rounded-full bg-surface-strong px-1.5 text-[10px] font-medium text-text-muted">{apps.length}</span>
        {runningCount > 0 && (
          <span className="rounded-full bg-success/15 px-1.5 text-[10px] font-medium text-success">{runningCount} running</span>
        )}
        <span className="flex-1" />
        {collapsed && <GroupRunControl apps={apps} snapshots={snapshots} list={list} actions={actions} onFailure={setRunFailure} />}
        <button
          type="button"
          aria-label={`Add folder to ${label}`}
          title="Add folder"
          onClick={() => target && actions.onAddFolderToGroup(target)}
          className="rounded p-1 text-text-muted hover:bg-surface-strong hover:text-text-primary"
        >
          <FolderPlus className="size-4" aria-hidden />
        </button>
        <button
          type="button"
          aria-label={`Remove ${label} group`}
          title={`Remove all ${allApps.length} apps`}
          onClick={() => actions.onDeleteGroup(label, allApps)}
          className="rounded p-1 text-text-muted hover:bg-surface-strong hover:text-danger"
        >
          <Trash2 className="size-4" aria-hidden />
        </button>
      </div>
      {collapsed && runFailure && (
        <p role="alert" className="break-words px-3 pb-2 text-[11px] leading-tight text-danger">
          {runFailure}
        </p>
      )}
      {!collapsed && (
        <div role="list" className="flex flex-col gap-0.5 px-1 pb-1">
          {shown.map((app) => (
            <AppRow key={app.id} app={app} snaps={snapshots.get(app.id)} list={list} actions={actions} inGroup />
          ))}
          {hidden > 0 && (
            <button type="button" onClick={onToggleExpanded} className="self-start rounded px-2 py-1 text-[11px] font-medium text-accent hover:bg-surface-strong">
              {expanded ? "Show less" : `Show more (${hidden})`}
            </button>
          )}
        </div>
      )}
    </section>
  );
});
