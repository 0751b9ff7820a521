// The four cards of the resource strip, derived from the summary and the held histories.

import type { SystemSummary } from "../../api/types";
import { formatBytes, formatPercent } from "../../lib/format";

export type Metric = "running" | "cpu" | "mem" | "cache";

export interface MetricCardModel {
  metric: Metric;
  label: string;
  value: string;
  history: readonly number[];
  chartMax: number;
  stroke: string;
  fill: string;
  warning: boolean;
}

const MIB = 1024 * 1024;
const WARNING_STROKE = "#ff453a";
const WARNING_FILL = "#ff3b30";

export interface MetricHistories {
  running: readonly number[];
  cpu: readonly number[];
  mem: readonly number[];
  cache: readonly number[];
}

/** The values the histories sample; null while a value is unavailable. */
export function sampledValues(summary: SystemSummary) {
  return {
    running: summary.totalApps > 0 ? summary.runningCount / summary.totalApps : 0,
    cpu: summary.totalCpuPercent,
    mem: summary.totalMemoryBytes / MIB,
    cache: summary.cacheSizeReady ? summary.totalCacheBytes / MIB : null,
  };
}

export function buildMetricCards(summary: SystemSummary, histories: MetricHistories): MetricCardModel[] {
  const values = sampledValues(summary);
  const kind = summary.resourceWarning?.kind;
  const cpuWarning = kind === "cpu" || kind === "both";
  const memWarning = kind === "memory" || kind === "both";
  const peak = (samples: readonly number[], current: number, floor: number) => Math.max(floor, ...samples, current, 1);
  return [
    {
      metric: "running",
      label: "Running",
      value: `${summary.runningCount}/${summary.totalApps}`,
      history: histories.running,
      chartMax: 1,
      stroke: "#0a84ff",
      fill: "#007aff",
      warning: false,
    },
    {
      metric: "cpu",
      label: "CPU",
      value: formatPercent(summary.totalCpuPercent),
      history: histories.cpu,
      chartMax: peak(histories.cpu, values.cpu, 100),
      stroke: cpuWarning ? WARNING_STROKE : "#64d2ff",
      fill: cpuWarning ? WARNING_FILL : "#5ac8fa",
      warning: cpuWarning,
    },
    {
      metric: "mem",
      label: "MEM",
      value: formatBytes(summary.totalMemoryBytes),
      history: histories.mem,
      chartMax: peak(histories.mem, values.mem, 1),
      stroke: memWarning ? WARNING_STROKE : "#30d158",
      fill: memWarning ? WARNING_FILL : "#34c759",
      warning: memWarning,
    },
    {
      metric: "cache",
      label: "Cache",
      value: summary.cacheSizeReady ? formatBytes(summary.totalCacheBytes) : "…",
      history: histories.cache,
      chartMax: values.cache != null ? peak(histories.cache, values.cache, 1) : 1,
      stroke: "#ffd60a",
      fill: "#ff9f0a",
      warning: false,
    },
  ];
}
