// The popover's log panel state: which app and tab it shows and the custom tabs it holds.

import { useCallback, useEffect, useRef, useState } from "react";
import { backendBridge } from "../../api/backendBridge";
import type { AppEntry, UiSettings } from "../../api/types";
import {
  addFreeCommandTab,
  closeCustomTab,
  followStart,
  onBuildStarted,
  onCustomFinished,
  onCustomStarted,
  restorePanel,
  selectRow,
  type LogPanelState,
} from "./logModel";
import { subscribeAll } from "./useLogLines";

export interface LogPanelControls {
  state: LogPanelState | null;
  /** Restores the panel from the configuration's `ui` (the first configuration only). */
  restore(ui: UiSettings | null | undefined, apps: readonly AppEntry[]): void;
  /** A row or tile was selected. */
  select(appId: string, mode: string): void;
  /** A start from the list: an open panel follows it. */
  followStart(appId: string, mode: string): void;
  /** A tab chosen in the panel; the fixed tabs are recorded as the app's preferred mode. */
  chooseTab(tab: string): void;
  closeCustomTab(customId: string): void;
  /** Runs a free command in a new tab of its own. */
  runFreeCommand(appId: string, command: string): Promise<void>;
  close(): void;
}

export function useLogPanel(
  apps: readonly AppEntry[] | null,
  onModeChange?: (appId: string, mode: "dev" | "prod") => void,
): LogPanelControls {
  const [state, setState] = useState<LogPanelState | null>(null);
  const stateRef = useRef(state);
  stateRef.current = state;

  useEffect(
    () =>
      subscribeAll([
        ["build-started", (p) => {
          const appId = (p as { appId?: unknown } | null)?.appId;
          if (typeof appId === "string") setState((s) => onBuildStarted(s, appId));
        }],
        ["custom-command-started", (p) => {
          const e = (p ?? {}) as { appId?: unknown; customId?: unknown; command?: unknown };
          if (typeof e.appId !== "string" || typeof e.customId !== "string") return;
          const command = typeof e.command === "string" ? e.command : null;
          setState((s) => onCustomStarted(s, e.appId as string, e.customId as string, command));
        }],
        ["custom-command-finished", (p) => {
          const e = (p ?? {}) as { appId?: unknown; customId?: unknown; exitCode?: unknown };
          if (typeof e.appId !== "string" || typeof e.customId !== "string") return;
          const code = typeof e.exitCode === "number" ? e.exitCode : null;
          setState((s) => onCustomFinished(s, e.appId as string, e.customId as string, code));
        }],
      ]),
    [],
  );

  // A removed app takes its panel with it.
  useEffect(() => {
    if (apps && state && !apps.some((a) => a.id === state.appId)) setState(null);
  }, [apps, state]);

  const onModeChangeRef = useRef(onModeChange);
  onModeChangeRef.current = onModeChange;

  const restore = useCallback((ui: UiSettings | null | undefined, list: readonly AppEntry[]) => setState(restorePanel(ui, list)), []);
  const select = useCallback((appId: string, mode: string) => setState((s) => selectRow(s, appId, mode)), []);
  const follow = useCallback((appId: string, mode: string) => setState((s) => followStart(s, appId, mode)), []);
  const chooseTab = useCallback((tab: string) => {
    const current = stateRef.current;
    if (!current) return;
    setState({ ...current, tab });
    if (tab === "dev" || tab === "prod") onModeChangeRef.current?.(current.appId, tab);
  }, []);
  const closeTab = useCallback((customId: string) => {
    const current = stateRef.current;
    if (!current) return;
    void backendBridge.processStopCustom(current.appId, customId).catch(() => {});
    setState(closeCustomTab(current, customId));
  }, []);
  const runFreeCommand = useCallback(async (appId: string, command: string) => {
    const customId = crypto.randomUUID();
    setState((s) => addFreeCommandTab(s, appId, customId, command));
    await backendBridge.processRunCustom(appId, customId, command);
  }, []);
  const close = useCallback(() => setState(null), []);

  return { state, restore, select, followStart: follow, chooseTab, closeCustomTab: closeTab, runFreeCommand, close };
}
