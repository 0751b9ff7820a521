// Removing apps: the system's confirmation, then both modes stopped for every app at once
// (failures ignored), then the removal itself. Answers the new configuration, or null on cancel.

import { backendBridge } from "../../api/backendBridge";
import type { LauncherConfig } from "../../api/types";

export async function removeAppsConfirmed(
  ids: readonly string[],
  question: string,
  confirm: (text: string) => boolean = (text) => window.confirm(text),
): Promise<LauncherConfig | null> {
  if (ids.length === 0 || !confirm(question)) return null;
  await Promise.all(
    ids.map(async (id) => {
      await backendBridge.processStop(id, "dev").catch(() => {});
      await backendBridge.processStop(id, "prod").catch(() => {});
    }),
  );
  return ids.length === 1 ? backendBridge.removeApp(ids[0]) : backendBridge.removeApps([...ids]);
}
