// Bulk import's decisions: which candidates are already registered, how they group, what the
// group checkboxes show, and the parameters each new app is created with.

import type { AppEntry, CreateAppParams, LauncherConfig, ProjectCandidate } from "../../api/types";
import { projectIcon } from "../icons/iconValue";
import { editorFolder, normalizePath, relativeTo } from "../wizard/paths";
import { defaultCommands, groupForScanRoot, type AppGroup } from "../wizard/wizardModel";

export const ROWS_BEFORE_EXPANSION = 5;

/** Candidates whose folder already is some app's editor folder. */
export function registeredCandidateIds(candidates: readonly ProjectCandidate[], apps: readonly AppEntry[]): Set<string> {
  const folders = new Set(apps.map(editorFolder));
  return new Set(candidates.filter((c) => folders.has(normalizePath(c.absolutePath))).map((c) => c.id));
}

export interface CandidateGroup {
  id: string;
  label: string;
  candidates: ProjectCandidate[];
}

export function groupKey(candidate: Pick<ProjectCandidate, "relativePath">): string {
  return candidate.relativePath === "." ? "." : candidate.relativePath.split("/")[0];
}

const compareText = (a: string, b: string) => a.localeCompare(b);

export function groupCandidates(candidates: readonly ProjectCandidate[]): CandidateGroup[] {
  const byKey = new Map<string, ProjectCandidate[]>();
  for (const candidate of candidates) {
    const key = groupKey(candidate);
    const list = byKey.get(key);
    if (list) list.push(candidate);
    else byKey.set(key, [candidate]);
  }
  return [...byKey.keys()].sort(compareText).map((key) => ({
    id: key,
    label: key === "." ? "This folder" : key,
    candidates: [...byKey.get(key)!].sort((a, b) => compareText(a.relativePath, b.relativePath)),
  }));
}

export function subPathInGroup(candidate: Pick<ProjectCandidate, "relativePath">, key: string): string {
  const rel = candidate.relativePath;
  if (rel === "." || rel === key) return "";
  return rel.startsWith(key + "/") ? rel.slice(key.length + 1) : rel;
}

export type CheckState = "unchecked" | "checked" | "indeterminate";

export function groupCheckState(group: CandidateGroup, selected: ReadonlySet<string>, registered: ReadonlySet<string>): CheckState {
  const open = group.candidates.filter((c) => !registered.has(c.id));
  const picked = open.filter((c) => selected.has(c.id)).length;
  if (open.length === 0 || picked === 0) return "unchecked";
  return picked === open.length ? "checked" : "indeterminate";
}

/** A group with exactly one open candidate starts with it picked; larger choices are the user's. */
export function initialSelection(groups: readonly CandidateGroup[], registered: ReadonlySet<string>): Set<string> {
  const selected = new Set<string>();
  for (const group of groups) {
    const open = group.candidates.filter((c) => !registered.has(c.id));
    if (open.length === 1) selected.add(open[0].id);
  }
  return selected;
}

/** Checking a group picks its open candidates; unchecking drops all of them. */
export function toggleGroup(group: CandidateGroup, selected: ReadonlySet<string>, registered: ReadonlySet<string>, check: boolean): Set<string> {
  const next = new Set(selected);
  for (const candidate of group.candidates) {
    if (!check) next.delete(candidate.id);
    else if (!registered.has(candidate.id)) next.add(candidate.id);
  }
  return next;
}

export function toggleCandidate(id: string, selected: ReadonlySet<string>, registered: ReadonlySet<string>): Set<string> {
  const next = new Set(selected);
  if (registered.has(id)) return next;
  if (next.has(id)) next.delete(id);
  else next.add(id);
  return next;
}

export function summaryLine(candidateCount: number, groupCount: number): string {
  return `${candidateCount} projects in ${groupCount} project${groupCount === 1 ? "" : "s"}`;
}

export function addButtonLabel(busy: boolean, count: number): string {
  if (busy) return "Adding…";
  return `Add ${count} app${count === 1 ? "" : "s"}`;
}

export function createParamsFromCandidate(
  candidate: ProjectCandidate,
  folder: string,
  config: Pick<LauncherConfig, "apps">,
  groupOverride?: AppGroup | null,
  packageRoot?: string | null,
): CreateAppParams {
  const root = normalizePath(packageRoot ?? folder);
  const group = groupOverride ?? groupForScanRoot(root, config.apps);
  const packagePath =
    normalizePath(folder) === root ? candidate.relativePath : relativeTo(candidate.absolutePath, root);
  return {
    name: candidate.name,
    subfolder: candidate.absolutePath,
    ...defaultCommands(candidate.scripts),
    cursorProjectPath: candidate.absolutePath,
    groupId: group.groupId,
    groupLabel: group.groupLabel,
    packagePath,
    icon: projectIcon(candidate.absolutePath, candidate.icon),
  };
}
