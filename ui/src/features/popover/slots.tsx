// Places in the popover for pieces built elsewhere. Each slot shows nothing yet; its props are
// what the popover already hands it, so filling one in touches only that slot.

import type { AppEntry, LauncherConfig, ProcessSnapshot, SystemSummary } from "../../api/types";
import type { Metric } from "../apps/listModel";

export interface LogPanelState {
  appId: string;
  /** "dev", "prod", "build" or a custom tab id. */
  tab: string;
  customTabs: Array<{ customId: string; command?: string; running: boolean; failed: boolean }>;
}

export interface LogPanelSlotProps {
  state: LogPanelState;
  config: LauncherConfig;
  snapshots: ProcessSnapshot[];
  onStateChange(state: LogPanelState | null): void;
  onModeChange(app: AppEntry, mode: "dev" | "prod"): void;
  onRefresh(): void;
}

/** The side log panel. */
export function LogPanelSlot(_props: LogPanelSlotProps) {
  return null;
}

export interface ResourceStripSlotProps {
  summary: SystemSummary;
  snapshots: ProcessSnapshot[];
  config: LauncherConfig;
  metric: Metric | null;
  onMetricChange(metric: Metric | null): void;
}

/** Totals and per-metric cards above the list; its cards choose the list's metric. */
export function ResourceStripSlot(_props: ResourceStripSlotProps) {
  return null;
}

/** The cache-clear progress strip under the header. */
export function ProgressStripSlot(_props: { config: LauncherConfig }) {
  return null;
}

export interface AddAppWizardSlotProps {
  open: boolean;
  config: LauncherConfig;
  onClose(): void;
  onConfig(config: LauncherConfig): void;
  onRefresh(): void;
}

export function AddAppWizardSlot(_props: AddAppWizardSlotProps) {
  return null;
}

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

export function BulkImportSlot(_props: BulkImportSlotProps) {
  return null;
}

export function SetupCursorSlot(_props: { open: boolean; onClose(): void }) {
  return null;
}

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
}

/** The per-app actions menu opened from a row's "···", a right click on a row or a tile. */
export function AppActionsMenuSlot(_props: AppActionsMenuSlotProps) {
  return null;
}
