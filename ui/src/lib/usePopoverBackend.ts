// The popover's copy of the backend state, fed by the refresh pump.

import { useCallback, useEffect, useRef, useState } from "react";
import { listen, type Unlisten } from "../shell/shell";
import { backendBridge } from "../api/backendBridge";
import { createRefreshPump, type RefreshPump } from "./refreshPump";
import { sameData } from "./sameData";
import { whileVisible } from "./pageVisibility";
import { announceRefreshed } from "./refreshPulse";
import { takeEarlyAnswer } from "./earlyAnswers";
import type { LauncherConfig, MonitoringState, ProcessSnapshot, SystemSummary, UiSettings } from "../api/types";

export const REFRESH_INTERVAL_MS = 2_000;

/** Backend events after which the held state is stale. */
export const REFRESH_EVENTS = [
  "process-started",
  "process-start-failed",
  "process-exited",
  "build-started",
  "build-finished",
  "custom-command-finished",
  "cache-size-updated",
] as const;

export interface PopoverBackendState {
  config: LauncherConfig | null;
  summary: SystemSummary | null;
  snapshots: ProcessSnapshot[];
  /** Asks for a refresh (after an action that changed the backend). */
  refresh(): void;
  /** Takes a configuration that a changing command answered in place of the held one. */
  setConfig(config: LauncherConfig): void;
}

// The first refresh takes what the page asked for before its script ran, if anything.
const refreshSources = {
  getConfig: () => takeEarlyAnswer<LauncherConfig>("get_config") ?? backendBridge.getConfig(),
  getMonitoringState: () => takeEarlyAnswer<MonitoringState>("get_monitoring_state") ?? backendBridge.getMonitoringState(),
};

/** `onFirstUi` receives the configuration's `ui` member once, after the first successful refresh. */
export function usePopoverBackend(onFirstUi?: (ui: UiSettings, config: LauncherConfig) => void): PopoverBackendState {
  const [config, setConfig] = useState<LauncherConfig | null>(null);
  const [summary, setSummary] = useState<SystemSummary | null>(null);
  const [snapshots, setSnapshots] = useState<ProcessSnapshot[]>([]);
  const pumpRef = useRef<RefreshPump | null>(null);
  const heldConfig = useRef<LauncherConfig | null>(null);
  const heldSummary = useRef<SystemSummary | null>(null);
  const heldSnapshots = useRef<ProcessSnapshot[]>([]);
  const onFirstUiRef = useRef(onFirstUi);
  onFirstUiRef.current = onFirstUi;

  useEffect(() => {
    let alive = true;
    let handedUi = false;
    const pump = createRefreshPump({
      sources: refreshSources,
      onResult: ({ config: nextConfig, monitoring }) => {
        if (!alive) return;
        // An unchanged configuration keeps its identity, so nothing derived from it recomputes.
        if (!sameData(nextConfig, heldConfig.current)) {
          heldConfig.current = nextConfig;
          setConfig(nextConfig);
        }
        // Likewise for the monitoring state: with nothing changed, nothing renders.
        if (!sameData(monitoring.summary, heldSummary.current)) {
          heldSummary.current = monitoring.summary;
          setSummary(monitoring.summary);
        }
        if (!sameData(monitoring.snapshots, heldSnapshots.current)) {
          heldSnapshots.current = monitoring.snapshots;
          setSnapshots(monitoring.snapshots);
        }
        if (!handedUi) {
          handedUi = true;
          onFirstUiRef.current?.(nextConfig.ui ?? {}, nextConfig);
        }
        announceRefreshed();
      },
    });
    pumpRef.current = pump;
    // The timer runs only while the popover is shown; a hidden popover still takes its first state
    // (it says "ui-ready" from it), and a popover shown again asks at once, so it never shows
    // state older than one answer.
    if (document.visibilityState !== "visible") pump.request();
    const stopPolling = whileVisible(() => {
      pump.request();
      const timer = window.setInterval(() => pump.request(), REFRESH_INTERVAL_MS);
      return () => window.clearInterval(timer);
    });

    const unlistens: Unlisten[] = [];
    for (const event of REFRESH_EVENTS) {
      void listen(event, () => pump.request()).then((unlisten) => {
        if (alive) unlistens.push(unlisten);
        else unlisten();
      });
    }
    return () => {
      alive = false;
      stopPolling();
      for (const unlisten of unlistens) unlisten();
      pumpRef.current = null;
    };
  }, []);

  const refresh = useCallback(() => pumpRef.current?.request(), []);
  const takeConfig = useCallback((next: LauncherConfig) => {
    heldConfig.current = next;
    setConfig(next);
  }, []);
  return { config, summary, snapshots, refresh, setConfig: takeConfig };
}
