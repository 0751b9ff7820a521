// Views that edit an app send `update_app` a whole record. Built from the view's own copy, that
// record would carry back every field as the view loaded it, undoing what other windows saved
// since (a port set in the ports window, a custom command added from the popover). So a view
// names only the fields the user changed, and they are laid onto the record as it stands when
// the save is made.

import { backendBridge } from "./backendBridge";
import type { AppEntry, LauncherConfig } from "./types";

export type AppChanges = Partial<Omit<AppEntry, "id">>;

/** `current` with `changes` laid over it; a field given as undefined is left out of the record. */
export function applyAppChanges(current: AppEntry, changes: AppChanges): AppEntry {
  const next: Record<string, unknown> = { ...current };
  for (const [key, value] of Object.entries(changes)) {
    if (key === "id") continue;
    if (value === undefined) delete next[key];
    else next[key] = value;
  }
  return next as unknown as AppEntry;
}

export interface AppChangeSources {
  getConfig(): Promise<LauncherConfig>;
  updateApp(app: AppEntry): Promise<LauncherConfig>;
}

/** Reads the app as stored now, applies `changes` and saves it; answers the saved configuration. */
export async function saveAppChanges(appId: string, changes: AppChanges, sources: AppChangeSources = backendBridge): Promise<LauncherConfig> {
  const config = await sources.getConfig();
  const current = config.apps.find((app) => app.id === appId);
  if (!current) throw new Error("App not found");
  return sources.updateApp(applyAppChanges(current, changes));
}
