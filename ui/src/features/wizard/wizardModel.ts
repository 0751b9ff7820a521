// The add-app wizard's decisions, kept apart from the sheet so they can be checked case by case.

import type { AppEntry, CreateAppParams, PortControlInfo, PortRegistry, ProjectCandidate } from "../../api/types";
import { editorFolder, isAbsolutePath, lastComponent, normalizePath } from "./paths";

export const DEFAULT_DEV_COMMAND = "npm run dev";
export const DEFAULT_BUILD_COMMAND = "npm run build";
export const DEFAULT_START_COMMAND = "npm run start";

export interface CandidateSetup {
  name: string;
  scripts: ProjectCandidate["scripts"];
  devCommand: string;
  buildCommand: string;
  startCommand: string;
  devEnabled: boolean;
  buildEnabled: boolean;
  startEnabled: boolean;
  autoPort: boolean;
  port: number | null;
  nativePort: number | null;
  portCanApply: boolean;
  portReason: string | null;
}

export type Setups = Record<string, CandidateSetup>;

export function firstOr(list: readonly string[] | undefined, fallback: string): string {
  return list && list.length > 0 ? list[0] : fallback;
}

/** The first detected script of each role, else the npm default; all three enabled. */
export function defaultCommands(scripts: ProjectCandidate["scripts"] | undefined) {
  return {
    devCommand: firstOr(scripts?.dev, DEFAULT_DEV_COMMAND),
    buildCommand: firstOr(scripts?.build, DEFAULT_BUILD_COMMAND),
    startCommand: firstOr(scripts?.start, DEFAULT_START_COMMAND),
    devEnabled: true,
    buildEnabled: true,
    startEnabled: true,
  };
}

export function newSetup(candidate: ProjectCandidate): CandidateSetup {
  return {
    name: candidate.name,
    scripts: candidate.scripts,
    ...defaultCommands(candidate.scripts),
    autoPort: false,
    port: null,
    nativePort: null,
    portCanApply: true,
    portReason: null,
  };
}

/** Setups for exactly the batch, each keeping what the user already set for it. */
export function setupsForBatch(batch: readonly ProjectCandidate[], previous: Setups): Setups {
  const next: Setups = {};
  for (const candidate of batch) next[candidate.id] = previous[candidate.id] ?? newSetup(candidate);
  return next;
}

export function setupValid(setup: CandidateSetup | undefined): boolean {
  if (!setup || setup.name.trim() === "") return false;
  return (
    (setup.devEnabled && setup.devCommand.trim() !== "") ||
    (setup.buildEnabled && setup.buildCommand.trim() !== "") ||
    (setup.startEnabled && setup.startCommand.trim() !== "")
  );
}

export function candidatePathLabel(candidate: Pick<ProjectCandidate, "relativePath" | "manifest">): string {
  return candidate.relativePath === "." ? candidate.manifest : `${candidate.relativePath}/${candidate.manifest}`;
}

export type WizardStep =
  | { kind: "folder"; title: string }
  | { kind: "confirm"; title: string }
  | { kind: "configure"; title: string; candidate: ProjectCandidate };

/** From the first configure page on the steps follow the batch; before, the current selection. */
export function wizardSteps(
  stepIndex: number,
  candidates: readonly ProjectCandidate[],
  selected: ReadonlySet<string>,
  batch: readonly ProjectCandidate[],
): WizardStep[] {
  const pages = stepIndex >= 2 ? batch : candidates.filter((c) => selected.has(c.id));
  return [
    { kind: "folder", title: "Pick folder" },
    { kind: "confirm", title: "Confirm candidates" },
    ...pages.map((candidate) => ({ kind: "configure" as const, title: candidate.name, candidate })),
  ];
}

export function forwardLabel(busy: boolean, isLast: boolean, batchSize: number): string {
  if (busy) return "Adding…";
  if (!isLast) return "Continue";
  return batchSize > 1 ? `Add ${batchSize} apps` : "Add app";
}

export function allocationEnabled(registry: Pick<PortRegistry, "enabled"> | null | undefined): boolean {
  return registry?.enabled !== false;
}

export interface PreviewInput {
  batchIds: readonly string[];
  setups: Setups;
  registry: Pick<PortRegistry, "min" | "max" | "reserved">;
  registeredPorts: ReadonlyArray<number | null>;
  allocationEnabled: boolean;
}

/**
 * Fixed ports are claimed first so that an Auto setup early in the batch never takes a port a
 * later setup already holds; Auto setups then get consecutive free ports of the range.
 */
export function previewAutoPorts(input: PreviewInput): Setups {
  const { batchIds, setups, registry, allocationEnabled: enabled } = input;
  const used = new Set<number>(registry.reserved ?? []);
  for (const port of input.registeredPorts) if (port != null) used.add(port);
  const preview: Setups = { ...setups };
  for (const id of batchIds) {
    const setup = setups[id];
    if (!setup || (setup.autoPort && enabled)) continue;
    if (setup.port != null) used.add(setup.port);
  }
  if (!enabled) return preview;
  for (const id of batchIds) {
    const setup = setups[id];
    if (!setup || !setup.autoPort) continue;
    let port = registry.min;
    for (let candidate = registry.min; candidate <= registry.max; candidate++) {
      if (!used.has(candidate)) {
        port = candidate;
        break;
      }
    }
    used.add(port);
    preview[id] = { ...setup, port };
  }
  return preview;
}

export interface PortHolder {
  id: string;
  port: number | null;
}

/** Registered apps first, then the batch as previewed. */
export function portList(apps: readonly Pick<AppEntry, "id" | "port">[], batchIds: readonly string[], preview: Setups): PortHolder[] {
  const list: PortHolder[] = apps.map((app) => ({ id: app.id, port: app.port }));
  for (const id of batchIds) if (preview[id]) list.push({ id, port: preview[id].port });
  return list;
}

export function holderOf(list: readonly PortHolder[], candidateId: string, port: number | null | undefined): PortHolder | null {
  if (port == null) return null;
  return list.find((entry) => entry.id !== candidateId && entry.port === port) ?? null;
}

export interface HolderNames {
  batch: readonly ProjectCandidate[];
  apps: readonly Pick<AppEntry, "id" | "name">[];
}

export function holderName(holder: PortHolder, names: HolderNames): string {
  return (
    names.batch.find((c) => c.id === holder.id)?.name ??
    names.apps.find((a) => a.id === holder.id)?.name ??
    "another app"
  );
}

export function conflictLabel(holder: PortHolder, names: HolderNames): string {
  const inBatch = names.batch.find((c) => c.id === holder.id);
  if (inBatch) return `"${inBatch.name}" in this batch`;
  return names.apps.find((a) => a.id === holder.id)?.name ?? "another app";
}

export function portWarning(port: number, name: string, canApply: boolean, enabled: boolean): string {
  const tail = canApply && enabled ? ". Turn on auto allocation to get a free port." : ".";
  return `Port ${port} is already used by ${name}${tail}`;
}

export interface PortConflict {
  attemptedPort: number;
  suggestedPort: number;
  conflictLabel: string;
}

export interface ForwardContext extends PreviewInput {
  candidateId: string;
  apps: readonly Pick<AppEntry, "id" | "name" | "port">[];
  batch: readonly ProjectCandidate[];
}

/** The conflict that pressing forward on a configure page must ask about, if any. */
export function forwardConflict(ctx: ForwardContext): PortConflict | null {
  const setup = ctx.setups[ctx.candidateId];
  if (!setup) return null;
  const preview = previewAutoPorts(ctx);
  const attempted = preview[ctx.candidateId]?.port ?? null;
  if (attempted == null || setup.portCanApply === false || !ctx.allocationEnabled || setup.autoPort) return null;
  const holder = holderOf(portList(ctx.apps, ctx.batchIds, preview), ctx.candidateId, attempted);
  if (!holder) return null;
  const retried = previewAutoPorts({
    ...ctx,
    setups: { ...ctx.setups, [ctx.candidateId]: { ...setup, autoPort: true } },
    allocationEnabled: true,
  });
  const suggested = retried[ctx.candidateId]?.port ?? null;
  if (suggested == null || suggested === attempted) return null;
  return { attemptedPort: attempted, suggestedPort: suggested, conflictLabel: conflictLabel(holder, ctx) };
}

/** Takes a port inspection's answer; the same setup object comes back when nothing changes. */
export function applyInspection(setup: CandidateSetup, info: PortControlInfo): CandidateSetup {
  const autoPort = info.canApply ? setup.autoPort : false;
  const nativePort = info.nativePort ?? null;
  const reason = info.reason ?? null;
  const unchanged =
    setup.portCanApply === info.canApply &&
    setup.nativePort === nativePort &&
    setup.portReason === reason &&
    setup.autoPort === autoPort;
  if (unchanged && (autoPort || setup.port === nativePort)) return setup;
  return {
    ...setup,
    autoPort,
    nativePort,
    portCanApply: info.canApply,
    portReason: reason,
    port: autoPort ? setup.port : nativePort,
  };
}

export interface AppGroup {
  groupId: string;
  groupLabel: string;
}

/** New apps join the group of a registered app living in the scanned folder, else a new one. */
export function groupForScanRoot(folder: string, apps: readonly AppEntry[]): AppGroup {
  const root = normalizePath(folder);
  const prefix = root === "/" ? "/" : root + "/";
  for (const app of apps) {
    const where = editorFolder(app);
    if ((where === root || where.startsWith(prefix)) && app.groupId && app.groupLabel) {
      const label = isAbsolutePath(app.groupLabel) ? lastComponent(app.groupLabel) : app.groupLabel;
      return { groupId: app.groupId, groupLabel: label };
    }
  }
  return { groupId: root, groupLabel: lastComponent(root) };
}

export function wizardCreateParams(
  candidate: ProjectCandidate,
  setup: CandidateSetup,
  group: AppGroup,
  icon: string,
  finalPort: number | null,
): CreateAppParams {
  const params: CreateAppParams = {
    name: setup.name.trim(),
    subfolder: candidate.absolutePath,
    devCommand: setup.devCommand.trim(),
    buildCommand: setup.buildCommand.trim(),
    startCommand: setup.startCommand.trim(),
    devEnabled: setup.devEnabled,
    buildEnabled: setup.buildEnabled,
    startEnabled: setup.startEnabled,
    cursorProjectPath: candidate.absolutePath,
    groupId: group.groupId,
    groupLabel: group.groupLabel,
    packagePath: candidate.relativePath,
    icon,
  };
  if (finalPort != null) params.port = finalPort;
  params.autoPort = setup.autoPort && setup.portCanApply !== false;
  return params;
}

/** The options a command field offers: the role's scripts without blanks or repeats. */
export function commandOptions(list: readonly string[] | undefined): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const entry of list ?? []) {
    if (entry.trim() === "" || seen.has(entry)) continue;
    seen.add(entry);
    out.push(entry);
  }
  return out;
}

export function autoPortHint(setup: CandidateSetup, enabled: boolean): string {
  if (setup.portCanApply === false) return setup.portReason ?? "The launcher cannot change this project's port.";
  if (setup.autoPort && enabled) return "Existing project port is ignored. Assigned from your port range settings.";
  if (setup.autoPort) return "Auto allocation is off in Port settings. The project port is kept until you turn it on.";
  return "Uses the project's existing port (read-only).";
}

/** The text fields of the configure page, by the `data-field` names they carry. */
export const TYPED_SETUP_FIELDS = ["name", "devCommand", "buildCommand", "startCommand"] as const;

/**
 * The setups with candidate `id`'s text fields as they stand in the page (`typed`): what is saved
 * is what the fields hold at the click. Answers `setups` itself when nothing differs.
 */
export function withTypedSetup(setups: Setups, id: string, typed: Map<string, string>): Setups {
  const setup = setups[id];
  if (!setup) return setups;
  let next = setup;
  for (const key of TYPED_SETUP_FIELDS) {
    const text = typed.get(key);
    if (text !== undefined && text !== next[key]) next = { ...next, [key]: text };
  }
  return next === setup ? setups : { ...setups, [id]: next };
}
