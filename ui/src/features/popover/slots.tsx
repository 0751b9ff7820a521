// Places in the popover for pieces built elsewhere. Each slot shows nothing yet; its props are
// what the popover already hands it, so filling one in touches only that slot. The slots but the
// actions menu's (nothing while closed) are memoised: a key typed in the search field renders
// none of them, and a refresh only those that take the summary or the snapshots.

import { lazy, memo } from "react";
import type { AppEntry, LauncherConfig, Mode, ProcessSnapshot, SystemSummary } from "../../api/types";
import { AppActionsHost } from "../actions/AppActionsHost";
import { OnceOpened } from "../../components/OnceOpened";
import type { Metric } from "../apps/listModel";
import { ClearProgressStrip } from "../resources/ClearProgressStrip";
import { ResourceStrip } from "../resources/ResourceStrip";

const AddAppWizard = lazy(() => import("../wizard/AddAppWizard").then((m) => ({ default: m.AddAppWizard })));
const BulkImport = lazy(() => import("../import/BulkImport").then((m) => ({ default: m.BulkImport })));
const SetupCursorDialog = lazy(() => import("../cursor/SetupCursorDialog").then((m) => ({ default: m.SetupCursorDialog })));

export type { LogPanelState } from "../logs/logModel";
export { LogPanelSlot, type LogPanelSlotProps } from "../logs/LogPanelSlot";

export interface ResourceStripSlotProps {
  summary: SystemSummary;
  snapshots: ProcessSnapshot[];
  config: LauncherConfig;
  metric: Metric | null;
  onMetricChange(metric: Metric | null): void;
}

/** Totals and per-metric cards above the list; its cards choose the list's metric. */
export const ResourceStripSlot = memo(function ResourceStripSlot({ summary, config, metric, onMetricChange }: ResourceStripSlotProps) {
  return <ResourceStrip summary={summary} apps={config.apps} metric={metric} onMetricChange={onMetricChange} />;
});

/** The cache-clear progress strip under the header. */
export const ProgressStripSlot = memo(function ProgressStripSlot(_props: { config: LauncherConfig }) {
  return <ClearProgressStrip />;
});

export interface AddAppWizardSlotProps {
  open: boolean;
  config: LauncherConfig;
  onClose(): void;
  onConfig(config: LauncherConfig): void;
  onRefresh(): void;
}

export const AddAppWizardSlot = memo(function AddAppWizardSlot({ open, config, onClose, onRefresh }: AddAppWizardSlotProps) {
  return (
    <OnceOpened open={open}>
      <AddAppWizard open={open} config={config} onClose={onClose} onCreated={onRefresh} />
    </OnceOpened>
  );
});

export interface BulkImportTarget {
  scanRoot: string;
  groupId: string;
  groupLabel: string;
}

export interface BulkImportSlotProps {
  /** Null while closed; `target` null means a plain folder scan. */
  request: { target: BulkImportTarget | null } | null;
  config: LauncherConfig;
  onClose(): void;
  onConfig(config: LauncherConfig): void;
  onRefresh(): void;
}

export const BulkImportSlot = memo(function BulkImportSlot({ request, config, onClose, onRefresh }: BulkImportSlotProps) {
  return (
    <OnceOpened open={request != null}>
      <BulkImport open={request != null} targetGroup={request?.target ?? null} config={config} onClose={onClose} onCreated={onRefresh} />
    </OnceOpened>
  );
});

export const SetupCursorSlot = memo(function SetupCursorSlot({ open, onClose }: { open: boolean; onClose(): void }) {
  return (
    <OnceOpened open={open}>
      <SetupCursorDialog open={open} onClose={onClose} />
    </OnceOpened>
  );
});

export interface ActionsMenuRequest {
  app: AppEntry;
  /** Where the menu's top-left corner goes, in page pixels. */
  anchor: { x: number; y: number };
  /** Tiles offer their quick actions (build, start) inside the menu. */
  fromTile: boolean;
}

export interface AppActionsMenuSlotProps {
  request: ActionsMenuRequest | null;
  config: LauncherConfig;
  summary: SystemSummary;
  snapshots: ProcessSnapshot[];
  onClose(): void;
  onConfig(config: LauncherConfig): void;
  onRefresh(): void;
  onMoveToGroup(app: AppEntry, targetKey: string | null): void;
  onDeleteApp(app: AppEntry): void;
  onRunCustomCommand(app: AppEntry, customId: string): void;
  /** "View logs": the log panel's selection of the app and mode. */
  onShowLog?(app: AppEntry, mode: Mode): void;
  /** A free command from the run-command dialog, for the log panel to open a tab for and run. */
  onRunCommand?(app: AppEntry, command: string): void;
  onAppStarted?(app: AppEntry, mode: Mode): void;
}

/** The per-app actions menu opened from a row's "···", a right click on a row or a tile. */
export function AppActionsMenuSlot(props: AppActionsMenuSlotProps) {
  return <AppActionsHost {...props} />;
}
