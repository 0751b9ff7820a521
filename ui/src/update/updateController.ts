// The self-update schedule and its phases. Failures are silent by design: the user only ever
// sees an update that is on its way or ready.

import type { AvailableUpdate, DownloadEvent } from "../shell/shell";

export type UpdatePhase = "idle" | "checking" | "downloading" | "ready";

export interface UpdateSnapshot {
  phase: UpdatePhase;
  version: string | null;
  progressLabel: string | null;
}

export const FIRST_CHECK_DELAY_MS = 8_000;
export const CHECK_INTERVAL_MS = 86_400_000;
export const CHECK_TIMEOUT_MS = 60_000;

export interface UpdaterPort {
  check(timeoutMs: number): Promise<AvailableUpdate | null>;
  downloadAndInstall(onEvent: (event: DownloadEvent) => void): Promise<void>;
  relaunch(): Promise<unknown>;
}

export interface UpdateController {
  start(): void;
  stop(): void;
  check(): Promise<void>;
  restartToUpdate(): Promise<void>;
  readonly snapshot: UpdateSnapshot;
}

export const IDLE_UPDATE: UpdateSnapshot = { phase: "idle", version: null, progressLabel: null };

function withTimeout<T>(promise: Promise<T>, ms: number): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("update check timed out")), ms);
    promise.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (reason: unknown) => {
        clearTimeout(timer);
        reject(reason);
      },
    );
  });
}

export function downloadLabel(version: string, received: number, contentLength: number | null): string {
  const base = `Downloading v${version}…`;
  if (contentLength == null || contentLength <= 0) return base;
  return `${base} ${Math.min(100, Math.round((received / contentLength) * 100))}%`;
}

export function createUpdateController(
  updater: UpdaterPort,
  onChange: (snapshot: UpdateSnapshot) => void,
): UpdateController {
  let snapshot = IDLE_UPDATE;
  let stopped = false;
  let checking = false;
  let installed = false;
  let firstTimer: ReturnType<typeof setTimeout> | undefined;
  let repeatTimer: ReturnType<typeof setInterval> | undefined;

  const set = (next: UpdateSnapshot) => {
    snapshot = next;
    if (!stopped) onChange(next);
  };

  async function check(): Promise<void> {
    if (stopped || checking || installed) return;
    checking = true;
    set({ ...snapshot, phase: "checking", progressLabel: null });
    try {
      const update = await withTimeout(updater.check(CHECK_TIMEOUT_MS), CHECK_TIMEOUT_MS);
      if (!update) {
        set(IDLE_UPDATE);
        return;
      }
      const version = update.version;
      let received = 0;
      let contentLength: number | null = null;
      set({ phase: "downloading", version, progressLabel: downloadLabel(version, 0, null) });
      await updater.downloadAndInstall((event) => {
        if (event.event === "started") {
          contentLength = event.contentLength;
        } else if (event.event === "progress") {
          received += event.chunkLength;
          if (contentLength != null && contentLength > 0) {
            set({ phase: "downloading", version, progressLabel: downloadLabel(version, received, contentLength) });
          }
        }
      });
      installed = true;
      set({ phase: "ready", version, progressLabel: null });
    } catch {
      set(IDLE_UPDATE);
    } finally {
      checking = false;
    }
  }

  return {
    start() {
      firstTimer = setTimeout(() => {
        void check();
        repeatTimer = setInterval(() => void check(), CHECK_INTERVAL_MS);
      }, FIRST_CHECK_DELAY_MS);
    },
    stop() {
      stopped = true;
      clearTimeout(firstTimer);
      clearInterval(repeatTimer);
    },
    check,
    async restartToUpdate() {
      await updater.relaunch();
    },
    get snapshot() {
      return snapshot;
    },
  };
}
