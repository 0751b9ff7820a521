import { memo, useCallback, useEffect, useRef, useState, type CSSProperties, type MouseEvent } from "react";
import { backendBridge } from "../../api/backendBridge";
import type { AppEntry, ProcessSnapshot } from "../../api/types";
import { cn } from "../../lib/cn";
import { errorText, opener } from "../../shell/shell";
import { AppIcon } from "../icons/AppIcon";
import { effectiveMode, hasMetricLabel, offeredModes, rowState } from "./appState";
import { LiveFigures, StatusDot, type DragHandleProps } from "./AppRow";
import type { ListActions, ListState } from "./listContext";
import { displayName, moveKey } from "./listModel";
import { useAppShape } from "./snapshotStore";
import { SortableArea, useSortableItem } from "./sortable";
import { useBuildState } from "./useBuildState";

export const DOUBLE_CLICK_MS = 350;

export interface AppTileProps {
  app: AppEntry;
  snaps: ProcessSnapshot[] | undefined;
  list: ListState;
  actions: ListActions;
  handle?: DragHandleProps;
  style?: CSSProperties;
  tileRef?(element: HTMLElement | null): void;
  dragging?: boolean;
}

export const AppTile = memo(function AppTile({ app, snaps, list, actions, handle, style, tileRef, dragging }: AppTileProps) {
  const modes = offeredModes(app);
  const mode = effectiveMode(app, app.preferredMode === "prod" ? "prod" : "dev");
  const build = useBuildState(app.id);
  const building = list.buildingIds.has(app.id) || build.state === "building";
  const state = rowState(app, mode, snaps, building);
  const [busy, setBusy] = useState(false);
  /** A refused start or open, said under the name until the next try. */
  const [failure, setFailure] = useState<string | null>(null);
  const pending = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(pending.current), []);

  // A single click waits to see whether a second one follows; a double click acts instead.
  const onClick = () => {
    if (pending.current !== undefined) {
      window.clearTimeout(pending.current);
      pending.current = undefined;
      onDoubleClick();
      return;
    }
    pending.current = window.setTimeout(() => {
      pending.current = undefined;
      actions.onModeChange(app, mode);
      actions.onSelect(app, mode);
    }, DOUBLE_CLICK_MS);
  };

  const onDoubleClick = () => {
    if (state.port != null && state.active) {
      setFailure(null);
      opener.openUrl(`http://localhost:${state.port}`).catch((error: unknown) => setFailure(errorText(error)));
      return;
    }
    if (state.active || modes.length === 0 || busy || state.status === "starting" || building) return;
    setBusy(true);
    setFailure(null);
    actions.onAppStarted(app, mode);
    backendBridge
      .processStart(app.id, mode)
      .catch((error: unknown) => setFailure(errorText(error)))
      .finally(() => {
        setBusy(false);
        actions.onRefresh();
      });
  };

  const onContextMenu = (event: MouseEvent) => {
    event.preventDefault();
    actions.onOpenActions(app, { x: event.clientX, y: event.clientY }, true, false);
  };

  return (
    <div
      ref={(element) => {
        tileRef?.(element);
        handle?.setActivatorRef(element);
      }}
      {...handle?.attributes}
      {...handle?.listeners}
      style={style}
      role="listitem"
      tabIndex={0}
      data-app-id={app.id}
      aria-label={displayName(app)}
      onClick={onClick}
      onContextMenu={onContextMenu}
      className={cn(
        "flex cursor-default select-none flex-col items-center gap-1 rounded-xl p-1.5 outline-none hover:bg-surface focus-visible:ring-2 focus-visible:ring-accent/40",
        list.logPanelAppId === app.id && "bg-accent/15",
        state.hasError && list.logPanelAppId !== app.id && "bg-danger/10",
        dragging && "opacity-60",
      )}
    >
      <span className="relative flex size-14 items-center justify-center rounded-2xl border border-border bg-surface-strong">
        <AppIcon value={app.icon} className="size-10" iconClassName="size-7" textClassName="text-3xl" />
        <StatusDot status={state.status} dot={state.dot} className="bottom-0.5 right-0.5 size-3" />
        {modes.length > 0 && (
          <span
            title={mode === "prod" ? "Production mode" : "Development mode"}
            className="absolute -right-1 -top-1 rounded bg-surface px-1 text-[8px] font-bold text-text-muted shadow-sm"
          >
            {mode === "prod" ? "PROD" : "DEV"}
          </span>
        )}
      </span>
      <span className="line-clamp-2 w-full break-words text-center text-[11px] leading-tight">{displayName(app)}</span>
      {failure && (
        <span role="alert" className="w-full break-words text-center text-[10px] leading-tight text-danger">
          {failure}
        </span>
      )}
      {hasMetricLabel(list.metric) && (
        <LiveFigures appId={app.id} metric={list.metric} showUsage={false} cacheBytes={list.cacheBytes[app.id]} cacheReady={list.cacheReady} className="text-[10px]" />
      )}
    </div>
  );
});

const SortableTile = memo(function SortableTile({
  app,
  list,
  canReorder,
  actions,
}: {
  app: AppEntry;
  list: ListState;
  canReorder: boolean;
  actions: ListActions;
}) {
  const s = useSortableItem(app.id, !canReorder);
  const snaps = useAppShape(app.id);
  return <AppTile app={app} snaps={snaps} list={list} actions={actions} handle={s.handle} style={s.style} tileRef={s.ref} dragging={s.dragging} />;
});

export interface IconGridViewProps {
  apps: AppEntry[];
  allApps: AppEntry[];
  list: ListState;
  /** Whether the tiles can be dragged into another order (not while searching or sorting). */
  canReorder: boolean;
  actions: ListActions;
  onSaveAppOrder(appIds: string[]): void;
}

export const IconGridView = memo(function IconGridView({ apps, allApps, list, canReorder, actions, onSaveAppOrder }: IconGridViewProps) {
  const onMove = useCallback((from: string, to: string) => {
    const next = moveKey(
      allApps.map((a) => a.id),
      from,
      to,
    );
    onSaveAppOrder(next);
  }, [allApps, onSaveAppOrder]);
  return (
    <SortableArea ids={apps.map((a) => a.id)} grid onMove={onMove}>
      <div role="list" aria-label="Apps" className="grid grid-cols-[repeat(auto-fill,minmax(4.5rem,1fr))] gap-1">
        {apps.map((app) => (
          <SortableTile key={app.id} app={app} list={list} canReorder={canReorder} actions={actions} />
        ))}
      </div>
    </SortableArea>
  );
});
