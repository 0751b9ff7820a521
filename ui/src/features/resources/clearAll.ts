// Clearing every app's caches one app and mode at a time, stopping at the first failure.

import type { Mode } from "../../api/types";

export interface ClearStepEvent {
  appId?: string;
  mode?: string;
  error?: string | null;
}

type Unlisten = () => void;

export interface ClearAllDeps {
  /** `clear_project_cache` with no folder list. */
  clear(appId: string, mode: Mode): Promise<unknown>;
  listen(event: string, handler: (payload: ClearStepEvent) => void): Promise<Unlisten>;
  /** A step that hears nothing of its clearing for this long counts as failed. */
  idleTimeoutMs?: number;
  /** The backend frees its one-clearing-at-a-time flag just after its finished event. */
  busyRetryMs?: number;
  busyRetries?: number;
  sleep?: (ms: number) => Promise<void>;
}

export type ClearStepOutcome = { appId: string; mode: Mode; ok: true } | { appId: string; mode: Mode; ok: false; error: string };

export interface ClearAllResult {
  steps: ClearStepOutcome[];
  completed: boolean;
}

export const CLEAR_MODES: readonly Mode[] = ["dev", "prod"];
export const BUSY_TEXT = "A cache clear is already in progress";
const DEFAULT_IDLE_TIMEOUT_MS = 120_000;

const defaultSleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function errorOf(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

async function clearOne(appId: string, mode: Mode, deps: ClearAllDeps): Promise<ClearStepOutcome> {
  const idleTimeoutMs = deps.idleTimeoutMs ?? DEFAULT_IDLE_TIMEOUT_MS;
  const sleep = deps.sleep ?? defaultSleep;
  let settle!: (outcome: ClearStepOutcome) => void;
  const outcome = new Promise<ClearStepOutcome>((resolve) => (settle = resolve));
  let settled = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const finish = (result: ClearStepOutcome) => {
    if (settled) return;
    settled = true;
    settle(result);
  };
  const armTimer = () => {
    clearTimeout(timer);
    timer = setTimeout(
      () => finish({ appId, mode, ok: false, error: `No answer from the cache clearing of ${mode}` }),
      idleTimeoutMs,
    );
  };
  const ours = (payload: ClearStepEvent) => payload?.appId === appId && payload?.mode === mode;

  const unlistens = await Promise.all([
    deps.listen("cache-clear-finished", (payload) => ours(payload) && finish({ appId, mode, ok: true })),
    deps.listen(
      "cache-clear-failed",
      (payload) => ours(payload) && finish({ appId, mode, ok: false, error: payload.error || "Unknown error" }),
    ),
    // Any sign of life from this clearing restarts the idle timer, so a long deletion is waited for.
    deps.listen("cache-clear-started", (payload) => ours(payload) && armTimer()),
    deps.listen("cache-clear-progress", (payload) => ours(payload) && armTimer()),
  ]);
  try {
    armTimer();
    for (let attempt = 0; ; attempt += 1) {
      try {
        await deps.clear(appId, mode);
        break;
      } catch (reason) {
        const text = errorOf(reason);
        if (text === BUSY_TEXT && attempt < (deps.busyRetries ?? 20) && !settled) {
          await sleep(deps.busyRetryMs ?? 250);
          armTimer();
          continue;
        }
        finish({ appId, mode, ok: false, error: text });
        break;
      }
    }
    return await outcome;
  } finally {
    clearTimeout(timer);
    for (const unlisten of unlistens) unlisten();
  }
}

export async function clearAllCaches(appIds: readonly string[], deps: ClearAllDeps): Promise<ClearAllResult> {
  const steps: ClearStepOutcome[] = [];
  for (const appId of appIds) {
    for (const mode of CLEAR_MODES) {
      const step = await clearOne(appId, mode, deps);
      steps.push(step);
      if (!step.ok) return { steps, completed: false };
    }
  }
  return { steps, completed: true };
}
