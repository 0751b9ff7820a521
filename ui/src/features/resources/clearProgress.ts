// The cache-clear progress record, driven by the backend's four cache-clear events.

export type ClearPhase = "clearing" | "done" | "error";

export interface ClearProgress {
  appId: string;
  appName: string;
  mode: string;
  path: string;
  index: number;
  total: number;
  phase: ClearPhase;
  error: string | null;
}

export const PROGRESS_LINGER_MS = 3_000;

export type ClearEvent =
  | { type: "cache-clear-started"; payload: { appId: string; appName: string; mode: string; total: number } }
  | {
      type: "cache-clear-progress";
      payload: { appId: string; appName: string; mode: string; path: string; index: number; total: number };
    }
  | { type: "cache-clear-finished"; payload: { appId: string; appName: string; mode: string } }
  | { type: "cache-clear-failed"; payload: { appId: string; appName: string; mode: string; error?: string | null } };

export const CLEAR_EVENTS = [
  "cache-clear-started",
  "cache-clear-progress",
  "cache-clear-finished",
  "cache-clear-failed",
] as const;

export function nextProgress(current: ClearProgress | null, event: ClearEvent): ClearProgress {
  const { appId, appName, mode } = event.payload;
  switch (event.type) {
    case "cache-clear-started":
      return { appId, appName, mode, path: "", index: 0, total: event.payload.total ?? 0, phase: "clearing", error: null };
    case "cache-clear-progress":
      return {
        appId,
        appName,
        mode,
        path: event.payload.path ?? "",
        index: event.payload.index ?? 0,
        total: event.payload.total ?? 0,
        phase: "clearing",
        error: null,
      };
    case "cache-clear-finished": {
      const total = current?.total ?? 0;
      return { appId, appName, mode, path: "", index: total, total, phase: "done", error: null };
    }
    case "cache-clear-failed":
      return {
        appId,
        appName,
        mode,
        path: current?.path ?? "",
        index: current?.index ?? 0,
        total: current?.total ?? 0,
        phase: "error",
        error: event.payload.error ?? null,
      };
  }
}

export function progressBarPercent(progress: Pick<ClearProgress, "index" | "total">): number {
  if (!progress.total) return 0;
  return Math.min(100, Math.round((progress.index / progress.total) * 100));
}

export function progressMessage(progress: ClearProgress): string {
  const { appName, mode } = progress;
  switch (progress.phase) {
    case "done":
      return `Cleared ${appName} ${mode} cache`;
    case "error":
      return `Failed to clear ${appName} cache: ${progress.error || "Unknown error"}`;
    case "clearing":
      if (!progress.total) return `Clearing ${appName} ${mode} cache…`;
      return (
        `Clearing ${appName} ${mode} cache (${progress.index}/${progress.total})` + (progress.path ? `: ${progress.path}` : "")
      );
  }
}
