import { describe, expect, it, vi } from "vitest";
import { createRefreshPump, type RefreshResult } from "../src/lib/refreshPump";
import type { LauncherConfig, MonitoringState } from "../src/api/types";

interface Pending<T> {
  resolve(value: T): void;
  reject(reason: unknown): void;
}

/** Sources whose every call waits until the test answers it. */
function manualSources() {
  const configCalls: Pending<LauncherConfig>[] = [];
  const monitoringCalls: Pending<MonitoringState>[] = [];
  return {
    configCalls,
    monitoringCalls,
    sources: {
      getConfig: () => new Promise<LauncherConfig>((resolve, reject) => configCalls.push({ resolve, reject })),
      getMonitoringState: () =>
        new Promise<MonitoringState>((resolve, reject) => monitoringCalls.push({ resolve, reject })),
    },
  };
}

const config = (tag: string) => ({ apps: [], ui: { viewMode: tag } }) as unknown as LauncherConfig;
const monitoring = (running: number) =>
  ({ summary: { runningCount: running }, snapshots: [{ appId: "a", mode: "dev" }] }) as unknown as MonitoringState;

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("refresh pump", () => {
  it("collapses any number of requests made during a refresh into exactly one more", async () => {
    const { sources, configCalls, monitoringCalls } = manualSources();
    const results: RefreshResult[] = [];
    const pump = createRefreshPump({ sources, onResult: (r) => results.push(r) });

    pump.request();
    for (let i = 0; i < 10; i++) pump.request();
    expect(configCalls).toHaveLength(1);
    expect(monitoringCalls).toHaveLength(1);

    configCalls[0].resolve(config("first"));
    monitoringCalls[0].resolve(monitoring(1));
    await settle();
    expect(results).toEqual([{ config: config("first"), monitoring: monitoring(1) }]);
    expect(configCalls).toHaveLength(2);

    configCalls[1].resolve(config("second"));
    monitoringCalls[1].resolve(monitoring(2));
    await settle();
    expect(results).toHaveLength(2);
    expect(configCalls).toHaveLength(2);
    expect(pump.running).toBe(false);
    expect(pump.queued).toBe(false);
  });

  it("holds nothing from a failed refresh, reports it, and still runs the queued one", async () => {
    const { sources, configCalls, monitoringCalls } = manualSources();
    const onResult = vi.fn();
    const onFailure = vi.fn();
    const pump = createRefreshPump({ sources, onResult, onFailure });

    pump.request();
    pump.request();
    configCalls[0].resolve(config("half"));
    monitoringCalls[0].reject("Command get_monitoring_state not found");
    await settle();
    expect(onResult).not.toHaveBeenCalled();
    expect(onFailure).toHaveBeenCalledWith("Command get_monitoring_state not found");

    expect(configCalls).toHaveLength(2);
    configCalls[1].resolve(config("whole"));
    monitoringCalls[1].resolve(monitoring(3));
    await settle();
    expect(onResult).toHaveBeenCalledExactlyOnceWith({ config: config("whole"), monitoring: monitoring(3) });
  });

  it("keeps counting a refresh as running until both of its calls have answered", async () => {
    const { sources, configCalls, monitoringCalls } = manualSources();
    const pump = createRefreshPump({ sources, onResult: () => {}, onFailure: () => {} });

    pump.request();
    configCalls[0].reject("config unreadable");
    await settle();
    pump.request();
    // The monitoring call of the first refresh is still out: nothing new may be sent yet.
    expect(pump.running).toBe(true);
    expect(configCalls).toHaveLength(1);
    expect(monitoringCalls).toHaveLength(1);

    monitoringCalls[0].resolve(monitoring(0));
    await settle();
    expect(configCalls).toHaveLength(2);
    expect(monitoringCalls).toHaveLength(2);
  });

  it("survives a result handler that throws", async () => {
    const { sources, configCalls, monitoringCalls } = manualSources();
    const onFailure = vi.fn();
    const pump = createRefreshPump({
      sources,
      onResult: () => {
        throw new Error("render failed");
      },
      onFailure,
    });
    pump.request();
    configCalls[0].resolve(config("x"));
    monitoringCalls[0].resolve(monitoring(0));
    await settle();
    expect(onFailure).toHaveBeenCalledOnce();
    pump.request();
    expect(configCalls).toHaveLength(2);
  });
});
