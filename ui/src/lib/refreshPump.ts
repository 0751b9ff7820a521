// Keeps the popover's copy of the backend state fresh. At most one refresh runs; requests made
// meanwhile collapse into one that starts when the running one has ended, however it ended.

import type { LauncherConfig, MonitoringState } from "../api/types";

export interface RefreshSources {
  getConfig(): Promise<LauncherConfig>;
  getMonitoringState(): Promise<MonitoringState>;
}

export interface RefreshResult {
  config: LauncherConfig;
  monitoring: MonitoringState;
}

export interface RefreshPumpOptions {
  sources: RefreshSources;
  onResult(result: RefreshResult): void;
  /** Where a failed refresh goes; by default it becomes an unhandled rejection. */
  onFailure?(reason: unknown): void;
}

export interface RefreshPump {
  request(): void;
  readonly running: boolean;
  readonly queued: boolean;
}

function reportUnhandled(reason: unknown): void {
  void Promise.reject(reason);
}

export function createRefreshPump(options: RefreshPumpOptions): RefreshPump {
  const onFailure = options.onFailure ?? reportUnhandled;
  let running = false;
  let queued = false;

  async function runOnce(): Promise<void> {
    // Both calls go out together, and the refresh counts as running until both have answered:
    // a fast failure of one must not let the next refresh overlap the other's call.
    const [config, monitoring] = await Promise.allSettled([
      options.sources.getConfig(),
      options.sources.getMonitoringState(),
    ]);
    if (config.status === "rejected") throw config.reason;
    if (monitoring.status === "rejected") throw monitoring.reason;
    options.onResult({ config: config.value, monitoring: monitoring.value });
  }

  function start(): void {
    running = true;
    runOnce()
      .catch((reason: unknown) => {
        try {
          onFailure(reason);
        } catch {
          // A reporting hook must not wedge the pump.
        }
      })
      .finally(() => {
        running = false;
        if (queued) {
          queued = false;
          start();
        }
      });
  }

  return {
    request() {
      if (running) queued = true;
      else start();
    },
    get running() {
      return running;
    },
    get queued() {
      return queued;
    },
  };
}
