// The popover's one actions menu with its two dialogs. It stays mounted while the popover lives,
// so the custom commands that are running (known only from events) are still marked when a menu
// opens after their start.

import { lazy, Suspense, useEffect, useMemo, useState } from "react";
import { saveAppChanges } from "../../api/appChanges";
import { backendBridge } from "../../api/backendBridge";
import type { AppEntry, LauncherConfig, Mode, ProcessSnapshot, SystemSummary } from "../../api/types";
import { listen } from "../../shell/shell";
import { effectiveMode, offeredModes, preferredRowMode, rowState } from "../apps/appState";
import { groupKey, groupTargets, buildSections, orderSections } from "../apps/listModel";
import { useClearCache } from "../resources/ClearCacheProvider";
import type { TileQuickActions } from "./AppActionsMenu";

// The menu and its dialogs are fetched at their first opening; the host itself, which follows the
// running custom commands from the start, stays in the page.
const AppActionsMenu = lazy(() => import("./AppActionsMenu").then((m) => ({ default: m.AppActionsMenu })));
const CustomCommandsDialog = lazy(() => import("./CustomCommandsDialog").then((m) => ({ default: m.CustomCommandsDialog })));
const RunCommandDialog = lazy(() => import("./RunCommandDialog").then((m) => ({ default: m.RunCommandDialog })));

export interface ActionsMenuOpen {
  app: AppEntry;
  anchor: { x: number; y: number };
  fromTile: boolean;
}

export interface AppActionsHostProps {
  request: ActionsMenuOpen | null;
  config: LauncherConfig;
  summary: SystemSummary;
  snapshots: ProcessSnapshot[];
  onClose(): void;
  onRefresh(): void;
  onMoveToGroup(app: AppEntry, targetKey: string | null): void;
  onDeleteApp(app: AppEntry): void;
  /** "View logs": the log panel's selection of the app and mode. */
  onShowLog?(app: AppEntry, mode: Mode): void;
  /** A free command from the run-command dialog; the log panel opens a tab for it and runs it. */
  onRunCommand?(app: AppEntry, command: string): void;
  /** The tile's start follows the log panel like a start from the tile itself. */
  onAppStarted?(app: AppEntry, mode: Mode): void;
}

type Dialog = { kind: "run" | "manage"; appId: string } | null;

const runningKey = (appId: string, customId: string) => `${appId}\u0000${customId}`;

function useRunningCustomCommands(): ReadonlySet<string> {
  const [running, setRunning] = useState<ReadonlySet<string>>(new Set());
  useEffect(() => {
    let alive = true;
    const stops: Array<() => void> = [];
    const follow = (event: string, on: boolean) =>
      void listen<{ appId?: string; customId?: string }>(event, (payload) => {
        if (!payload?.appId || !payload.customId) return;
        const key = runningKey(payload.appId, payload.customId);
        setRunning((current) => {
          if (current.has(key) === on) return current;
          const next = new Set(current);
          if (on) next.add(key);
          else next.delete(key);
          return next;
        });
      }).then((stop) => (alive ? stops.push(stop) : stop()));
    follow("custom-command-started", true);
    follow("custom-command-finished", false);
    return () => {
      alive = false;
      stops.forEach((stop) => stop());
    };
  }, []);
  return running;
}

export function AppActionsHost(props: AppActionsHostProps) {
  const { request, config, summary, snapshots, onClose, onRefresh } = props;
  const [dialog, setDialog] = useState<Dialog>(null);
  const [tileBusy, setTileBusy] = useState(false);
  const running = useRunningCustomCommands();
  const { requestClearCache } = useClearCache();

  // The menu works on the app as the latest configuration has it.
  const app = request ? (config.apps.find((entry) => entry.id === request.app.id) ?? request.app) : null;
  const dialogApp = dialog ? config.apps.find((entry) => entry.id === dialog.appId) : undefined;

  const sections = useMemo(() => orderSections(buildSections(config.apps), config.ui?.sectionOrder), [config.apps, config.ui?.sectionOrder]);
  const targets = useMemo(() => groupTargets(sections), [sections]);

  const runningIds = useMemo(() => {
    if (!app) return new Set<string>();
    const prefix = `${app.id}\u0000`;
    return new Set([...running].filter((key) => key.startsWith(prefix)).map((key) => key.slice(prefix.length)));
  }, [app, running]);

  let menu = null;
  if (app && request) {
    // A row's mode follows the app's preferred mode, which every mode change saves.
    const mode = effectiveMode(app, preferredRowMode(app));
    const appSnapshots = snapshots.filter((snap) => snap.appId === app.id);
    const building = summary.buildingAppIds.includes(app.id);
    const state = rowState(app, mode, appSnapshots, building);
    let tile: TileQuickActions | undefined;
    if (request.fromTile) {
      const modes = offeredModes(app);
      const prodActive = rowState(app, "prod", appSnapshots, building).active;
      tile = {
        modes,
        onModeChange: (next) => {
          if (app.preferredMode !== next) saveAppChanges(app.id, { preferredMode: next }).then(onRefresh, () => {});
        },
        url: state.port != null ? `http://localhost:${state.port}` : null,
        canBuild: app.buildEnabled !== false && !prodActive,
        building,
        onBuild: () => backendBridge.processBuild(app.id),
        canStartStop: modes.length > 0,
        active: state.active,
        busy: tileBusy || state.status === "starting" || building,
        onStartStop: () => {
          setTileBusy(true);
          let call: Promise<unknown>;
          if (state.active) call = backendBridge.processStop(app.id, mode);
          else {
            props.onAppStarted?.(app, mode);
            call = backendBridge.processStart(app.id, mode);
          }
          return call.then(onRefresh).finally(() => setTileBusy(false));
        },
      };
    }
    menu = (
      <AppActionsMenu
        app={app}
        mode={mode}
        at={request.anchor}
        snapshotHasError={Boolean(state.snapshot?.hasError)}
        apiKeySet={config.cursor?.apiKeySet === true}
        runningCustomIds={runningIds}
        groupTargets={targets}
        currentGroupKey={groupKey(app)}
        tile={tile}
        onRefresh={onRefresh}
        onClose={onClose}
        onShowLog={(logMode) => props.onShowLog?.(app, logMode)}
        onDelete={() => props.onDeleteApp(app)}
        onMoveToGroup={(target) => props.onMoveToGroup(app, target?.key ?? null)}
        onManageCustomCommands={() => setDialog({ kind: "manage", appId: app.id })}
        onCustomCommand={() => setDialog({ kind: "run", appId: app.id })}
        onClearCache={requestClearCache}
      />
    );
  }

  const runCommand = (target: AppEntry, command: string) => {
    if (props.onRunCommand) props.onRunCommand(target, command);
    // Without a log panel to host it, the run still starts; its tab comes from "custom-command-started".
    else backendBridge.processRunCustom(target.id, crypto.randomUUID(), command).then(onRefresh, () => {});
  };

  return (
    <Suspense fallback={null}>
      {menu}
      {dialog?.kind === "run" && dialogApp ? (
        <RunCommandDialog app={dialogApp} onRun={(command) => runCommand(dialogApp, command)} onClose={() => setDialog(null)} />
      ) : null}
      {dialog?.kind === "manage" && dialogApp ? (
        <CustomCommandsDialog app={dialogApp} onSaved={onRefresh} onClose={() => setDialog(null)} />
      ) : null}
    </Suspense>
  );
}

