import { makeApp } from "../../browser-tests/fixtures";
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

// The page-side tests' apps live outside the import root (/work/root) and have no icon.
export function app(id: string, extra: Partial<AppEntry> = {}): AppEntry {
  return makeApp(id, { subfolder: `/elsewhere/${id}`, icon: null, startCommand: "npm run start", ...extra });
}
