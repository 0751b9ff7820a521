// What a row or tile shows for one app in one mode, from its snapshots and the build state.

import type { AppEntry, Mode, ProcessSnapshot } from "../../api/types";
import { formatBytes, formatPercent } from "../../lib/format";
import { cpuSum, isActive, memorySum, type Metric } from "./listModel";

export type ShownStatus = "running" | "starting" | "waiting" | "stopped";

export const STATUS_TEXT: Record<ShownStatus, string> = {
  running: "Running",
  starting: "Starting",
  waiting: "Waiting",
  stopped: "Stopped",
};

export function offeredModes(app: Pick<AppEntry, "devEnabled" | "startEnabled">): Mode[] {
  const modes: Mode[] = [];
  if (app.devEnabled !== false) modes.push("dev");
  if (app.startEnabled !== false) modes.push("prod");
  return modes;
}

export function preferredRowMode(app: AppEntry): Mode {
  return app.preferredMode === "prod" ? "prod" : "dev";
}

/** The chosen mode when it is offered, else the first offered one, else "dev". */
export function effectiveMode(app: AppEntry, chosen: Mode): Mode {
  const modes = offeredModes(app);
  return modes.includes(chosen) ? chosen : (modes[0] ?? "dev");
}

export interface RowState {
  mode: Mode;
  snapshot: ProcessSnapshot | undefined;
  status: ShownStatus;
  active: boolean;
  building: boolean;
  hasError: boolean;
  port: number | null;
  dot: "danger" | "success" | "accent" | "warning" | "faint";
}

export function rowState(app: AppEntry, mode: Mode, snaps: readonly ProcessSnapshot[] | undefined, building: boolean): RowState {
  const snapshot = snaps?.find((s) => s.mode === mode);
  const active = isActive(snapshot);
  let status: ShownStatus = snapshot?.status ?? "stopped";
  const prodActive = isActive(snaps?.find((s) => s.mode === "prod"));
  if (building && mode === "prod" && !prodActive) status = "waiting";
  const dot = snapshot?.hasError
    ? "danger"
    : status === "running"
      ? "success"
      : status === "starting"
        ? "accent"
        : status === "waiting"
          ? "warning"
          : "faint";
  return {
    mode,
    snapshot,
    status,
    active,
    building,
    hasError: (snaps ?? []).some((s) => s.hasError),
    port: snapshot?.port ?? app.port ?? null,
    dot,
  };
}

export function metricLabel(
  metric: Metric | null,
  snaps: readonly ProcessSnapshot[] | undefined,
  cacheBytes: number | undefined,
  cacheReady: boolean,
): string | null {
  switch (metric) {
    case "cpu":
      return formatPercent(cpuSum(snaps));
    case "mem":
      return formatBytes(memorySum(snaps));
    case "cache":
      return cacheReady ? formatBytes(cacheBytes ?? 0) : "…";
    default:
      return null;
  }
}

export function hasMetricLabel(metric: Metric | null): boolean {
  return metric === "cpu" || metric === "mem" || metric === "cache";
}

/** "CPU · MEM" of an app's snapshots, when there are stats to show. */
export function usageLabel(snaps: readonly ProcessSnapshot[] | undefined): string | null {
  if (!snaps || snaps.length === 0 || !snaps.some((s) => s.stats)) return null;
  return `${formatPercent(cpuSum(snaps))} · ${formatBytes(memorySum(snaps))}`;
}

export const DOT_CLASS: Record<RowState["dot"], string> = {
  danger: "bg-danger",
  success: "bg-success",
  accent: "bg-accent animate-[pulse-dot_1.2s_ease-in-out_infinite]",
  warning: "bg-warning",
  faint: "bg-text-faint",
};
