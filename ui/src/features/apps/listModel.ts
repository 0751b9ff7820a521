// The popover list's model: paths, sections and their order, names, filter and metric sort.
// Everything here is pure so the list recomputes only from the held backend state.

import type { AppEntry, Mode, ProcessSnapshot, SystemSummary } from "../../api/types";

export type Metric = "running" | "cpu" | "mem" | "cache";

// ---- Paths -------------------------------------------------------------------------------------

export function normalizePath(path: string | null | undefined): string {
  let p = (path ?? "").trim();
  if (p.startsWith("\\\\?\\UNC\\")) p = "\\\\" + p.slice("\\\\?\\UNC\\".length);
  else if (p.startsWith("\\\\?\\")) p = p.slice("\\\\?\\".length);
  p = p.replace(/\\/g, "/");
  if (p.length > 1 && p.endsWith("/")) p = p.replace(/\/+$/, "") || "/";
  return p;
}

export function isAbsolutePath(text: string): boolean {
  return (
    text.startsWith("//") ||
    text.startsWith("\\\\") ||
    /^[A-Za-z]:[\\/]/.test(text) ||
    text.includes("\\") ||
    text.startsWith("/")
  );
}

export function lastComponent(path: string): string {
  const parts = path.split(/[\\/]/).filter((part) => part !== "");
  return parts.length > 0 ? parts[parts.length - 1] : path;
}

/** The folder the editor opens for an app: its own editor path, else its folder. */
export function editorFolder(app: AppEntry): string {
  return normalizePath(app.cursorProjectPath || app.subfolder);
}

export function packageRoot(app: AppEntry): string | null {
  if (app.packagePath == null || app.packagePath === "") return null;
  const folder = editorFolder(app);
  const pkg = normalizePath(app.packagePath);
  if (pkg === ".") return folder;
  const suffix = `/${pkg}`;
  return folder.endsWith(suffix) ? folder.slice(0, folder.length - suffix.length) : null;
}

export function groupKey(app: AppEntry): string | null {
  return packageRoot(app) ?? (app.groupId || null);
}

function shortLabel(label: string): string {
  return isAbsolutePath(label) ? lastComponent(label) : label;
}

// ---- Names and hints ---------------------------------------------------------------------------

export function displayName(app: AppEntry, withGroupPrefix = true): string {
  if (!withGroupPrefix || !app.groupId || app.groupId === ".") return app.name;
  const label = shortLabel(app.groupLabel || app.groupId);
  if (label === "" || label === "." || label === app.name) return app.name;
  return `${label}/${app.name}`;
}

export function pathHint(app: AppEntry): string | null {
  let hint: string | null;
  if (app.packagePath != null && app.packagePath !== "") {
    const pkg = normalizePath(app.packagePath);
    if (pkg === ".") hint = null;
    else if (isAbsolutePath(pkg)) hint = lastComponent(pkg);
    else {
      const parts = pkg.split("/");
      hint = parts.length > 1 ? parts.slice(1).join("/") : null;
    }
  } else {
    hint = lastComponent(normalizePath(app.subfolder)) || null;
  }
  return hint != null && !isAbsolutePath(hint) ? hint : null;
}

// ---- Sections ----------------------------------------------------------------------------------

export interface Section {
  id: string;
  key: string;
  label: string;
  apps: AppEntry[];
}

export function sectionKey(section: Pick<Section, "id" | "apps">): string {
  return section.apps.length === 1 ? `app:${section.apps[0].id}` : `group:${section.id}`;
}

export function buildSections(apps: readonly AppEntry[]): Section[] {
  const keyed = new Map<string, AppEntry[]>();
  const singles: AppEntry[] = [];
  for (const app of apps) {
    const key = groupKey(app);
    if (key == null) {
      singles.push(app);
      continue;
    }
    const list = keyed.get(key);
    if (list) list.push(app);
    else keyed.set(key, [app]);
  }
  const sections: Section[] = [];
  for (const [id, members] of keyed) {
    const first = members[0];
    const root = packageRoot(first);
    const label = root != null ? lastComponent(root) : shortLabel(first.groupLabel || first.groupId || id);
    sections.push({ id, label, apps: members, key: "" });
  }
  for (const app of singles) sections.push({ id: app.id, label: app.name, apps: [app], key: "" });
  for (const section of sections) section.key = sectionKey(section);
  return sections;
}

const compareLabels = (a: Section, b: Section) => a.label.localeCompare(b.label);

export function defaultSectionOrder(sections: readonly Section[]): string[] {
  const groups = sections.filter((s) => s.apps.length > 1).sort(compareLabels);
  const singles = sections.filter((s) => s.apps.length === 1);
  return [...groups, ...singles].map((s) => s.key);
}

/** Stored keys that still exist, in stored order, then the default order's keys it lacks. */
export function mergeSectionOrder(stored: readonly string[] | null | undefined, defaults: readonly string[]): string[] {
  if (!stored || stored.length === 0) return [...defaults];
  const known = new Set(defaults);
  const seen = new Set<string>();
  const merged: string[] = [];
  for (const key of stored) {
    if (known.has(key) && !seen.has(key)) {
      seen.add(key);
      merged.push(key);
    }
  }
  for (const key of defaults) if (!seen.has(key)) merged.push(key);
  return merged;
}

export function orderSections(sections: readonly Section[], stored: readonly string[] | null | undefined): Section[] {
  const byKey = new Map(sections.map((s) => [s.key, s]));
  return mergeSectionOrder(stored, defaultSectionOrder(sections)).map((key) => byKey.get(key)!);
}

/** Moves `from` to the place of `to`; unknown keys leave the order as it is. */
export function moveKey(order: readonly string[], from: string, to: string): string[] {
  const fromIndex = order.indexOf(from);
  const toIndex = order.indexOf(to);
  if (fromIndex < 0 || toIndex < 0 || fromIndex === toIndex) return [...order];
  const next = [...order];
  next.splice(fromIndex, 1);
  next.splice(toIndex, 0, from);
  return next;
}

export interface GroupTarget {
  key: string;
  groupId: string;
  groupLabel: string;
  scanRoot: string;
}

export function groupTargets(sections: readonly Section[]): GroupTarget[] {
  return sections
    .filter((s) => s.apps.length > 1)
    .map((s) => {
      const labelled = s.apps.find((a) => a.groupId && a.groupLabel);
      const root = s.apps.map(packageRoot).find((r) => r != null);
      return {
        key: s.id,
        groupId: labelled?.groupId ?? s.id,
        groupLabel: labelled?.groupLabel ?? shortLabel(s.label),
        scanRoot: root ?? s.id,
      };
    });
}

/** Fields of an app after moving it into `target` (or out of every group with none). */
export function moveToGroupFields(app: AppEntry, target: GroupTarget | null): Pick<AppEntry, "groupId" | "groupLabel" | "packagePath"> {
  if (!target) return { groupId: null, groupLabel: null, packagePath: null };
  let packagePath: string | null;
  if (target.scanRoot) {
    const root = normalizePath(target.scanRoot);
    const folder = editorFolder(app);
    const prefix = root === "/" ? "/" : `${root}/`;
    packagePath = folder !== root && folder.startsWith(prefix) ? folder.slice(prefix.length) : ".";
  } else {
    packagePath = app.packagePath || ".";
  }
  return { groupId: target.groupId, groupLabel: target.groupLabel, packagePath };
}

// ---- Run state ---------------------------------------------------------------------------------

export function isActive(snapshot: ProcessSnapshot | undefined): boolean {
  if (!snapshot) return false;
  return snapshot.status === "running" || snapshot.status === "starting" || (snapshot.status === "stopped" && snapshot.stats?.portOpen === true);
}

export type SnapshotIndex = Map<string, ProcessSnapshot[]>;

export function indexSnapshots(snapshots: readonly ProcessSnapshot[]): SnapshotIndex {
  const index: SnapshotIndex = new Map();
  for (const snap of snapshots) {
    const list = index.get(snap.appId);
    if (list) list.push(snap);
    else index.set(snap.appId, [snap]);
  }
  return index;
}

export function snapshotFor(index: SnapshotIndex, appId: string, mode: Mode): ProcessSnapshot | undefined {
  return index.get(appId)?.find((s) => s.mode === mode);
}

export function isAppRunning(index: SnapshotIndex, appId: string): boolean {
  return (index.get(appId) ?? []).some(isActive);
}

export function cpuSum(snaps: readonly ProcessSnapshot[] | undefined): number {
  return (snaps ?? []).reduce((sum, s) => sum + (s.stats?.cpuPercent ?? 0), 0);
}

export function memorySum(snaps: readonly ProcessSnapshot[] | undefined): number {
  return (snaps ?? []).reduce((sum, s) => sum + (s.stats?.memoryBytes ?? 0), 0);
}

// ---- Filter and sort ---------------------------------------------------------------------------

// What a search looks in, per app record: records are replaced, never changed, when the
// configuration changes, so each is joined and lowered once rather than on every key.
const searchTexts = new WeakMap<AppEntry, string>();

function searchText(app: AppEntry): string {
  let text = searchTexts.get(app);
  if (text === undefined) {
    text = [app.name, displayName(app), app.groupLabel, app.packagePath]
      .filter((part) => part != null && part !== "")
      .join(" ")
      .toLowerCase();
    searchTexts.set(app, text);
  }
  return text;
}

export function filterAndSort(
  apps: readonly AppEntry[],
  query: string,
  metric: Metric | null,
  index: SnapshotIndex,
  summary: Pick<SystemSummary, "appCacheBytes"> | null,
): AppEntry[] {
  const q = query.trim().toLowerCase();
  let list = q === "" ? [...apps] : apps.filter((app) => searchText(app).includes(q));
  if (metric === "running") list = list.filter((app) => isAppRunning(index, app.id));
  const score =
    metric === "cpu"
      ? (app: AppEntry) => cpuSum(index.get(app.id))
      : metric === "mem"
        ? (app: AppEntry) => memorySum(index.get(app.id))
        : metric === "cache"
          ? (app: AppEntry) => summary?.appCacheBytes?.[app.id] ?? 0
          : null;
  // Array.prototype.sort is stable, so ties keep the app-list order.
  if (score) list = [...list].sort((a, b) => score(b) - score(a));
  return list;
}

export function emptyText(query: string, metric: Metric | null): string {
  const q = query.trim();
  if (q !== "") return `No apps matching "${q}"`;
  return metric === "running" ? "No running apps" : "No apps";
}

export function isFlat(metric: Metric | null, showGroup: boolean): boolean {
  return metric === "cpu" || metric === "mem" || metric === "cache" || !showGroup;
}
