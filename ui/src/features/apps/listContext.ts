// What every row, card and tile of the list gets from the popover.

import type { AppEntry, LauncherConfig, Mode } from "../../api/types";
import type { Metric } from "./listModel";

export interface ListActions {
  onRefresh(): void;
  onSelect(app: AppEntry, mode: Mode): void;
  onModeChange(app: AppEntry, mode: Mode): void;
  onDeleteApp(app: AppEntry): void;
  onDeleteGroup(label: string, apps: AppEntry[]): void;
  onAppStarted(app: AppEntry, mode: Mode): void;
  onConfig(config: LauncherConfig): void;
  /** Opens the app's actions menu at `anchor`, or closes it when it is open for that app. */
  onOpenActions(app: AppEntry, anchor: { x: number; y: number }, fromTile: boolean, toggle: boolean): void;
  onAddFolderToGroup(target: { scanRoot: string; groupId: string; groupLabel: string }): void;
}

/** Changes only when what it holds changes, so unchanged rows skip rendering on a refresh. */
export interface ListState {
  cacheBytes: Readonly<Record<string, number>>;
  cacheReady: boolean;
  buildingIds: ReadonlySet<string>;
  logPanelAppId: string | null;
  metric: Metric | null;
}
