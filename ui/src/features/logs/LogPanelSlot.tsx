// The log panel as the popover mounts it: picks the panel's inputs out of the held backend state.

import { memo } from "react";
import { backendBridge } from "../../api/backendBridge";
import type { AppEntry, LauncherConfig, ProcessSnapshot, SystemSummary } from "../../api/types";
import { LogPanel } from "./LogPanel";
import { closeCustomTab, type LogPanelState } from "./logModel";

export interface LogPanelSlotProps {
  state: LogPanelState;
  config: LauncherConfig;
  summary: SystemSummary;
  snapshots: ProcessSnapshot[];
  onStateChange(state: LogPanelState | null): void;
  onModeChange(app: AppEntry, mode: "dev" | "prod"): void;
  onRefresh(): void;
}

export const LogPanelSlot = memo(function LogPanelSlot({ state, config, summary, snapshots, onStateChange, onModeChange }: LogPanelSlotProps) {
  const app = config.apps.find((a) => a.id === state.appId) ?? null;
  const snapshotOf = (mode: string) => snapshots.find((s) => s.appId === state.appId && s.mode === mode) ?? null;
  return (
    <LogPanel
      appId={state.appId}
      app={app}
      tab={state.tab}
      customTabs={state.customTabs}
      devSnapshot={snapshotOf("dev")}
      prodSnapshot={snapshotOf("prod")}
      building={summary.buildingAppIds.includes(state.appId)}
      appErrors={summary.appErrors[state.appId] ?? []}
      apiKeySet={config.cursor.apiKeySet === true}
      onTabChange={(tab) => {
        onStateChange({ ...state, tab });
        if (app && (tab === "dev" || tab === "prod")) onModeChange(app, tab);
      }}
      onCloseCustomTab={(customId) => {
        void backendBridge.processStopCustom(state.appId, customId).catch(() => {});
        onStateChange(closeCustomTab(state, customId));
      }}
      onClose={() => onStateChange(null)}
    />
  );
});
