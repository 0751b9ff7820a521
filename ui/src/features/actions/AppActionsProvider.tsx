// One actions menu at a time for the whole popover, with its two dialogs, and the custom commands
// that are running (followed from events for as long as the popover lives, so a menu opened after
// a start still marks it).

import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import type { AppEntry, Mode } from "../../api/types";
import { listen } from "../../shell/shell";
import { useClearCache } from "../resources/ClearCacheProvider";
import { AppActionsMenu, type MenuGroupTarget, type TileQuickActions } from "./AppActionsMenu";
import { CustomCommandsDialog } from "./CustomCommandsDialog";
import type { Point } from "./menuPlacement";
import { RunCommandDialog } from "./RunCommandDialog";

export interface OpenActionsRequest<Target extends MenuGroupTarget = MenuGroupTarget> {
  app: AppEntry;
  mode: Mode;
  at: Point;
  snapshotHasError: boolean;
  groupTargets?: readonly Target[];
  currentGroupKey?: string | null;
  tile?: TileQuickActions;
  onDelete?(): void;
  onMoveToGroup?(target: Target | null): void;
}

export interface AppActionsApi {
  openActions<Target extends MenuGroupTarget>(request: OpenActionsRequest<Target>): void;
  closeActions(): void;
  /** The app whose menu is open, so its row can toggle the menu from "···". */
  openAppId: string | null;
}

const AppActionsContext = createContext<AppActionsApi | null>(null);

export function useAppActions(): AppActionsApi {
  const api = useContext(AppActionsContext);
  if (!api) throw new Error("useAppActions outside AppActionsProvider");
  return api;
}

export interface AppActionsProviderProps {
  apiKeySet: boolean;
  onRefresh(): void;
  onShowLog(appId: string, mode: Mode): void;
  /** Opens a custom tab for the app and runs the command there. */
  onRunCommand(app: AppEntry, command: string): void;
  children: ReactNode;
}

type Dialog = { kind: "run" | "manage"; app: AppEntry } | null;

function key(appId: string, customId: string) {
  return `${appId}\u0000${customId}`;
}

export function AppActionsProvider({ apiKeySet, onRefresh, onShowLog, onRunCommand, children }: AppActionsProviderProps) {
  const [menu, setMenu] = useState<OpenActionsRequest<MenuGroupTarget> | null>(null);
  const [dialog, setDialog] = useState<Dialog>(null);
  const [running, setRunning] = useState<ReadonlySet<string>>(new Set());
  const { requestClearCache } = useClearCache();

  useEffect(() => {
    let alive = true;
    const stops: Array<() => void> = [];
    const follow = (event: string, on: boolean) =>
      void listen<{ appId?: string; customId?: string }>(event, (payload) => {
        if (!payload?.appId || !payload.customId) return;
        const id = key(payload.appId, payload.customId);
        setRunning((current) => {
          const next = new Set(current);
          if (on) next.add(id);
          else next.delete(id);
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

  const closeActions = useCallback(() => setMenu(null), []);
  const openActions = useCallback(<Target extends MenuGroupTarget>(request: OpenActionsRequest<Target>) => {
    setMenu(request as unknown as OpenActionsRequest<MenuGroupTarget>);
  }, []);
  const api = useMemo(() => ({ openActions, closeActions, openAppId: menu?.app.id ?? null }), [openActions, closeActions, menu]);

  const runningForMenu = useMemo(() => {
    if (!menu) return new Set<string>();
    const prefix = `${menu.app.id}\u0000`;
    return new Set([...running].filter((id) => id.startsWith(prefix)).map((id) => id.slice(prefix.length)));
  }, [menu, running]);

  return (
    <AppActionsContext.Provider value={api}>
      {children}
      {menu ? (
        <AppActionsMenu
          app={menu.app}
          mode={menu.mode}
          at={menu.at}
          snapshotHasError={menu.snapshotHasError}
          apiKeySet={apiKeySet}
          runningCustomIds={runningForMenu}
          groupTargets={menu.groupTargets}
          currentGroupKey={menu.currentGroupKey}
          tile={menu.tile}
          onRefresh={onRefresh}
          onClose={closeActions}
          onShowLog={(mode) => onShowLog(menu.app.id, mode)}
          onDelete={menu.onDelete}
          onMoveToGroup={menu.onMoveToGroup}
          onManageCustomCommands={() => setDialog({ kind: "manage", app: menu.app })}
          onCustomCommand={() => setDialog({ kind: "run", app: menu.app })}
          onClearCache={requestClearCache}
        />
      ) : null}
      {dialog?.kind === "run" ? (
        <RunCommandDialog app={dialog.app} onRun={(command) => onRunCommand(dialog.app, command)} onClose={() => setDialog(null)} />
      ) : null}
      {dialog?.kind === "manage" ? (
        <CustomCommandsDialog app={dialog.app} onSaved={onRefresh} onClose={() => setDialog(null)} />
      ) : null}
    </AppActionsContext.Provider>
  );
}
