import type { AppEntry } from "../../src/api/types";

export function makeApp(over: Partial<AppEntry> & { id: string }): AppEntry {
  return {
    name: over.id,
    subfolder: `/projects/${over.id}`,
    icon: null,
    port: null,
    autoPort: true,
    devCommand: "npm run dev",
    buildCommand: "npm run build",
    startCommand: "npm run start",
    devEnabled: true,
    buildEnabled: true,
    startEnabled: true,
    cursorProjectPath: null,
    groupId: null,
    groupLabel: null,
    packagePath: null,
    autoStartDev: false,
    autoStartProd: false,
    sessionRunningDev: false,
    sessionRunningProd: false,
    preferredMode: null,
    customCommands: [],
    ...over,
  };
}
