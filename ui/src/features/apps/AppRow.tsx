import { Check, Globe, LoaderCircle, X } from "lucide-react";
import { memo, useCallback, useMemo, useRef, useState, type CSSProperties, type HTMLAttributes, type KeyboardEvent, type MouseEvent, type ReactNode } from "react";
import { backendBridge } from "../../api/backendBridge";
import type { AppEntry, Mode, ProcessSnapshot } from "../../api/types";
import { FILLED } from "../../components/Button";
import { cn } from "../../lib/cn";
import { errorText, opener } from "../../shell/shell";
import { AppIcon } from "../icons/AppIcon";
import { DOT_CLASS, effectiveMode, hasMetricLabel, metricLabel, offeredModes, preferredRowMode, rowState, STATUS_TEXT, usageLabel, type RowState } from "./appState";
import type { ListActions, ListState } from "./listContext";
import { displayName, pathHint, type Metric } from "./listModel";
import { useAppSnapshots } from "./snapshotStore";
import { useBuildState } from "./useBuildState";

// Shared elements: React skips re-rendering an element it has seen before, which keeps a refresh
// of a hundred rows cheap.
const GLOBE = <Globe className="size-4" aria-hidden />;
// Three dots drawn by the span's own background: one element where the line icon is four.
const ELLIPSIS = <span className="more-dots size-4" aria-hidden />;

export interface DragHandleProps {
  attributes: HTMLAttributes<HTMLElement>;
  listeners: HTMLAttributes<HTMLElement> | undefined;
  setActivatorRef(element: HTMLElement | null): void;
}

export const DragHandle = memo(function DragHandle({ handle }: { handle: DragHandleProps }) {
  return (
    <button
      type="button"
      ref={handle.setActivatorRef}
      {...handle.attributes}
      {...handle.listeners}
      // A press on the handle that did not become a drag is not a click on the row.
      onClick={(event) => event.stopPropagation()}
      aria-label="Drag to reorder"
      title="Drag to reorder"
      className="drag-handle cursor-grab touch-none select-none px-0.5 text-text-faint hover:text-text-muted active:cursor-grabbing"
    >
      ⠿
    </button>
  );
});

export const ModeSwitch = memo(function ModeSwitch({ modes, value, onChange, small }: { modes: Mode[]; value: Mode; onChange(mode: Mode): void; small?: boolean }) {
  return (
    <div role="group" aria-label="Mode" className="flex shrink-0 rounded-md bg-surface p-0.5">
      {modes.map((mode) => (
        <button
          key={mode}
          type="button"
          aria-pressed={mode === value}
          onClick={(event) => {
            event.stopPropagation();
            onChange(mode);
          }}
          className={cn(
            "rounded px-1.5 font-semibold uppercase",
            small ? "text-[9px]" : "text-[10px]",
            mode === value ? "bg-surface-strong text-text-primary" : "text-text-muted hover:text-text-primary",
          )}
        >
          {mode}
        </button>
      ))}
    </div>
  );
});

export interface AppRowProps {
  app: AppEntry;
  snaps: ProcessSnapshot[] | undefined;
  list: ListState;
  actions: ListActions;
  /** Inside a group card: no group prefix, with a path hint. */
  inGroup?: boolean;
  handle?: DragHandleProps;
  style?: CSSProperties;
  rowRef?(element: HTMLElement | null): void;
  /** The row's place in a windowed list, by which the list learns its height. */
  dataIndex?: number;
  dragging?: boolean;
  /** Hidden and out of the list: the element waits for the next app its list shows. */
  parked?: boolean;
}

interface RowLocal {
  appId: string;
  /** The preferred mode `chosen` was taken from or chosen under. */
  preferred: AppEntry["preferredMode"];
  chosen: Mode;
  busy: boolean;
  /** A refused start, stop or open, said in the row until the next press. */
  failure: string | null;
}

function freshLocal(app: AppEntry): RowLocal {
  return { appId: app.id, preferred: app.preferredMode, chosen: preferredRowMode(app), busy: false, failure: null };
}

/** What the row holds for `app`: nothing of another app, and a preferred mode changed elsewhere (the
 * log panel tabs, another window) chosen anew. */
function localFor(local: RowLocal, app: AppEntry): RowLocal {
  if (local.appId !== app.id) return freshLocal(app);
  if (local.preferred !== app.preferredMode) return { ...local, preferred: app.preferredMode, chosen: preferredRowMode(app) };
  return local;
}

/**
 * The row's own state, which belongs to the app it shows: a list hands a row's element over to
 * another app as the view changes, and that app starts from nothing. A change made for an app the
 * row no longer shows (a start that ends after the row moved on) is dropped, as it would be with
 * the row gone.
 */
function useRowLocal(app: AppEntry) {
  const [stored, setStored] = useState(() => freshLocal(app));
  const shown = useRef(app);
  shown.current = app;
  const local = localFor(stored, app);
  const change = useCallback((appId: string, part: Partial<RowLocal>) => {
    setStored((previous) => (shown.current.id === appId ? { ...localFor(previous, shown.current), ...part } : previous));
  }, []);
  const id = app.id;
  return [
    local.chosen,
    (chosen: Mode) => change(id, { chosen }),
    local.busy,
    (busy: boolean) => change(id, { busy }),
    local.failure,
    (failure: string | null) => change(id, { failure }),
  ] as const;
}

export const AppRow = memo(function AppRow({ app, snaps, list, actions, inGroup = false, handle, style, rowRef, dataIndex, dragging, parked = false }: AppRowProps) {
  // The same list while the app offers the same modes, so the mode switch skips the row's renders.
  const modes = useMemo(() => offeredModes({ devEnabled: app.devEnabled, startEnabled: app.startEnabled }), [app.devEnabled, app.startEnabled]);
  const [chosen, setChosen, busy, setBusy, failure, setFailure] = useRowLocal(app);
  const mode = effectiveMode(app, chosen);
  const build = useBuildState(app.id);
  const building = list.buildingIds.has(app.id) || build.state === "building";
  const state = rowState(app, mode, snaps, building);

  const showsMetric = hasMetricLabel(list.metric);
  const hint = inGroup ? pathHint(app) : null;
  const selected = list.logPanelAppId === app.id;
  const url = state.port != null ? `http://localhost:${state.port}` : null;

  const modeChange = useRef<(next: Mode) => void>(() => {});
  modeChange.current = (next: Mode) => {
    setChosen(next);
    actions.onModeChange(app, next);
  };
  const onModeChange = useCallback((next: Mode) => modeChange.current(next), []);
  // The row's buttons get handlers that act on the app it shows when pressed: a row handed to
  // another app then leaves them as they are.
  const press = useRef({
    startStop: () => {},
    openMenu: (_anchor: { x: number; y: number }) => {},
    select: () => {},
    contextMenu: (_anchor: { x: number; y: number }) => {},
  });

  const startStop = () => {
    if (modes.length === 0 || busy || state.status === "starting") return;
    setBusy(true);
    setFailure(null);
    let call: Promise<unknown>;
    if (state.active) call = backendBridge.processStop(app.id, mode);
    else {
      actions.onAppStarted(app, mode);
      call = backendBridge.processStart(app.id, mode);
    }
    call
      .catch((error: unknown) => setFailure(errorText(error)))
      .finally(() => {
        setBusy(false);
        actions.onRefresh();
      });
  };

  press.current.startStop = startStop;
  press.current.openMenu = (anchor) => actions.onOpenActions(app, anchor, false, true);
  press.current.select = () => actions.onSelect(app, mode);
  press.current.contextMenu = (anchor) => actions.onOpenActions(app, anchor, false, false);
  const onStartStop = useCallback(() => press.current.startStop(), []);
  const onOpenMenu = useCallback((anchor: { x: number; y: number }) => press.current.openMenu(anchor), []);
  // The row's own handlers stay the same too, so a handed-over row's element keeps them.
  const onSelect = useCallback(() => press.current.select(), []);
  const onKeyDown = useCallback((event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === "Enter" && event.target === event.currentTarget) press.current.select();
  }, []);
  const onContextMenu = useCallback((event: MouseEvent<HTMLDivElement>) => {
    event.preventDefault();
    press.current.contextMenu({ x: event.clientX, y: event.clientY });
  }, []);

  return (
    <div
      ref={rowRef}
      style={style}
      hidden={parked}
      role={parked ? undefined : "listitem"}
      tabIndex={parked ? undefined : 0}
      data-app-id={parked ? undefined : app.id}
      data-index={dataIndex}
      aria-label={parked ? undefined : displayName(app, !inGroup)}
      onClick={onSelect}
      onKeyDown={onKeyDown}
      onContextMenu={onContextMenu}
      className={cn(
        "flex min-h-11 cursor-default items-center gap-2 rounded-lg px-2 py-1.5 outline-none focus-visible:ring-2 focus-visible:ring-accent/40",
        selected ? "bg-accent/15" : state.hasError ? "bg-danger/10 hover:bg-danger/15" : "hover:bg-surface",
        dragging && "opacity-60",
      )}
    >
      {handle && <DragHandle handle={handle} />}
      <span className="relative flex size-7 shrink-0 items-center justify-center">
        <AppIcon value={app.icon} className="size-7" iconClassName="size-5" textClassName="text-lg" />
        <StatusDot status={state.status} dot={state.dot} className="-bottom-0.5 -right-0.5 size-2.5" />
      </span>
      <NameColumn
        name={displayName(app, !inGroup)}
        hint={hint}
        port={!state.active && !showsMetric ? state.port : null}
        figures={
          showsMetric || state.active || state.building ? (
            <LiveFigures
              appId={app.id}
              metric={showsMetric ? list.metric : null}
              showUsage={!showsMetric}
              cacheBytes={list.cacheBytes[app.id]}
              cacheReady={list.cacheReady}
              className="min-w-0 shrink truncate text-[11px]"
            />
          ) : null
        }
        failure={failure}
      />
      <div className="flex shrink-0 items-center gap-1.5">
        {url != null && state.active && (
          <button
            type="button"
            aria-label="Open in browser"
            title={url}
            onClick={(event) => {
              event.stopPropagation();
              setFailure(null);
              opener.openUrl(url).catch((error: unknown) => setFailure(errorText(error)));
            }}
            className={cn("rounded p-1 hover:bg-surface-strong", state.snapshot?.stats?.portOpen ? "text-accent" : "text-text-muted")}
          >
            {GLOBE}
          </button>
        )}
        {modes.length > 0 && (
          <ModeSwitch modes={modes} value={mode} onChange={onModeChange} />
        )}
        {app.buildEnabled !== false && mode === "prod" && !state.active && (
          <BuildButton state={building ? "building" : build.state} onBuild={build.build} />
        )}
        {modes.length > 0 && state.status !== "waiting" && (
          <StartStopButton active={state.active} disabled={busy || state.status === "starting" || building} onPress={onStartStop} />
        )}
        <MoreButton onOpen={onOpenMenu} />
      </div>
    </div>
  );
});

/**
 * The name, and what goes with it. A row that shows only its name (most rows) renders it as one
 * element; the column and its line are there only when something sits beside or under the name.
 */
const NameColumn = memo(function NameColumn({
  name,
  hint,
  port,
  figures,
  failure,
}: {
  name: string;
  hint: string | null;
  port: number | null;
  figures: ReactNode;
  failure: string | null;
}) {
  if (!hint && port == null && figures == null && !failure) {
    return (
      <span className="min-w-0 flex-1 truncate text-[13px] font-medium" data-testid="app-name">
        {name}
      </span>
    );
  }
  return (
    <div className="min-w-0 flex-1">
      {hint && <div className="truncate text-[10px] leading-tight text-text-faint">{hint}</div>}
      <div className="flex min-w-0 items-baseline gap-1.5">
        {/* The name keeps its width and the figures after it give way first; only a name wider
            than the whole column is cut. */}
        <span className="max-w-full shrink-0 truncate text-[13px] font-medium" data-testid="app-name">
          {name}
        </span>
        {port != null && <span className="shrink-0 font-mono text-[11px] text-text-muted">:{port}</span>}
        {figures}
      </div>
      {failure && (
        <div role="alert" className="break-words text-[11px] leading-tight text-danger">
          {failure}
        </div>
      )}
    </div>
  );
});

const StartStopButton = memo(function StartStopButton({ active, disabled, onPress }: { active: boolean; disabled: boolean; onPress(): void }) {
  return (
    <button
      type="button"
      disabled={disabled}
      onClick={(event) => {
        event.stopPropagation();
        onPress();
      }}
      // A disabled button takes its press and does nothing: with no pointer events the press
      // would reach the row, which selects it and opens its logs.
      className={cn("h-6 min-w-12 rounded-md px-2 text-[11px] font-semibold disabled:filter-none", active ? FILLED.danger : FILLED.success)}
    >
      {active ? "Stop" : "Start"}
    </button>
  );
});

/** The row's menu button; the same for every app, so a row handed to another app keeps it as it is. */
const MoreButton = memo(function MoreButton({ onOpen }: { onOpen(anchor: { x: number; y: number }): void }) {
  const openMenu = (event: MouseEvent<HTMLElement>) => {
    event.stopPropagation();
    // The button holds the focus while its menu is open (not every engine focuses a clicked
    // button), so Escape in the menu has it to go back to.
    event.currentTarget.focus({ preventScroll: true });
    const rect = event.currentTarget.getBoundingClientRect();
    onOpen({ x: rect.right - 168, y: rect.bottom + 4 });
  };
  return (
    <button type="button" aria-label="More options" onClick={openMenu} className="rounded p-1 text-text-muted hover:bg-surface-strong hover:text-text-primary">
      {ELLIPSIS}
    </button>
  );
});

/**
 * The CPU and memory figures (or the metric label) of one app. Only this element reads the
 * figures, so a refresh that changes nothing else re-renders it and not its row.
 */
export const LiveFigures = memo(function LiveFigures({
  appId,
  metric,
  showUsage,
  cacheBytes,
  cacheReady,
  className,
}: {
  appId: string;
  metric: Metric | null;
  showUsage: boolean;
  cacheBytes: number | undefined;
  cacheReady: boolean;
  className?: string;
}) {
  const snaps = useAppSnapshots(appId);
  const label = metric != null ? metricLabel(metric, snaps, cacheBytes, cacheReady) : showUsage ? usageLabel(snaps) : null;
  if (label == null) return null;
  return (
    <span className={cn("shrink-0 font-mono text-text-muted", className)} data-testid={metric != null ? "metric" : "usage"}>
      {label}
    </span>
  );
});

/** The status dot at an icon's lower right; its title and label are the status text. */
export const StatusDot = memo(function StatusDot({ status, dot, className }: { status: RowState["status"]; dot: RowState["dot"]; className: string }) {
  return (
    <span
      role="img"
      title={STATUS_TEXT[status]}
      aria-label={STATUS_TEXT[status]}
      data-status={status}
      className={cn("absolute rounded-full outline-2 outline-app-bg", DOT_CLASS[dot], className)}
    />
  );
});

const BUILD_TITLE = { building: "Building", succeeded: "Build succeeded", failed: "Build failed", idle: "Run build" } as const;

export function BuildButton({ state, onBuild }: { state: "idle" | "building" | "succeeded" | "failed"; onBuild(): void }) {
  return (
    <button
      type="button"
      title={BUILD_TITLE[state]}
      aria-label={state === "building" ? "Building" : "Build"}
      data-build-state={state}
      disabled={state === "building"}
      onClick={(event) => {
        event.stopPropagation();
        if (state !== "building") onBuild();
      }}
      className={cn(
        "inline-flex h-6 items-center gap-1 rounded-md border border-border px-2 text-[11px] font-medium",
        state === "succeeded" && "text-success",
        state === "failed" && "text-danger",
      )}
    >
      {state === "building" ? (
        <>
          <LoaderCircle className="size-3 animate-spin" aria-hidden />
          Building
        </>
      ) : state === "succeeded" ? (
        <Check className="size-3.5" aria-hidden />
      ) : state === "failed" ? (
        <X className="size-3.5" aria-hidden />
      ) : (
        "Build"
      )}
    </button>
  );
}
