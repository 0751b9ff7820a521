import type { AppEntry, ProjectCandidate } from "../../src/api/types";

export function candidate(id: string, relativePath: string, extra: Partial<ProjectCandidate> = {}): ProjectCandidate {
  return {
    id,
    name: id,
    relativePath,
    absolutePath: relativePath === "." ? "/work/root" : `/work/root/${relativePath}`,
    manifest: "package.json",
    scripts: { dev: [], build: [], start: [] },
    icon: null,
    ...extra,
  };
}

export function app(id: string, extra: Partial<AppEntry> = {}): AppEntry {
  return {
    id,
    name: id,
    subfolder: `/elsewhere/${id}`,
    icon: null,
    port: null,
    autoPort: false,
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
    ...extra,
  };
}
