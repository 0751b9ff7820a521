// The ports window's copy of the configuration and the view state around it.

import { useCallback, useEffect, useRef, useState } from "react";
import { backendBridge } from "../../api/backendBridge";
import type { LauncherConfig, PortControlInfo } from "../../api/types";
import { errorText, listen } from "../../shell/shell";

export type PortListOrder = "app-order" | "port-number";

export interface PortsWindowState {
  config: LauncherConfig | null;
  setConfig(config: LauncherConfig): void;
  portControls: Record<string, PortControlInfo>;
  order: PortListOrder;
  setOrder(order: PortListOrder): void;
  editedPorts: Record<string, string>;
  setEditedPort(appId: string, text: string | null): void;
  rowErrors: Record<string, string>;
  /** Runs one row action: clears the row's error, takes the answered configuration, or shows the failure. */
  runRowAction(appId: string, action: () => Promise<LauncherConfig>): Promise<void>;
  allocating: boolean;
  allocationError: string | null;
  setAllocationError(text: string | null): void;
  toggleAllocation(enabled: boolean): Promise<void>;
  allocateAll(force: boolean): Promise<boolean>;
}

export function usePortsWindow(): PortsWindowState {
  const [config, setConfig] = useState<LauncherConfig | null>(null);
  const [portControls, setPortControls] = useState<Record<string, PortControlInfo>>({});
  const [order, setOrder] = useState<PortListOrder>("app-order");
  const [editedPorts, setEditedPorts] = useState<Record<string, string>>({});
  const [rowErrors, setRowErrors] = useState<Record<string, string>>({});
  const [allocating, setAllocating] = useState(false);
  const [allocationError, setAllocationError] = useState<string | null>(null);

  useEffect(() => {
    let alive = true;
    let unlisten: (() => void) | null = null;
    const load = () =>
      backendBridge.getConfig().then(
        (next) => alive && setConfig(next),
        () => {},
      );
    void load();
    void listen("open-ports", () => void load()).then((stop) => {
      if (alive) unlisten = stop;
      else stop();
    });
    return () => {
      alive = false;
      unlisten?.();
    };
  }, []);

  const inspectKey = config ? JSON.stringify(config.apps.map((app) => [app.id, app.devCommand, app.startCommand])) : null;
  const inspectSeq = useRef(0);
  useEffect(() => {
    if (inspectKey == null) return;
    const seq = ++inspectSeq.current;
    backendBridge.inspectAppPorts().then(
      (controls) => {
        if (seq === inspectSeq.current) setPortControls(controls);
      },
      () => {},
    );
  }, [inspectKey]);

  const setEditedPort = useCallback((appId: string, text: string | null) => {
    setEditedPorts((current) => {
      const next = { ...current };
      if (text == null) delete next[appId];
      else next[appId] = text;
      return next;
    });
  }, []);

  const setRowError = useCallback((appId: string, text: string | null) => {
    setRowErrors((current) => {
      const next = { ...current };
      if (text == null) delete next[appId];
      else next[appId] = text;
      return next;
    });
  }, []);

  const runRowAction = useCallback(
    async (appId: string, action: () => Promise<LauncherConfig>) => {
      setRowError(appId, null);
      try {
        setConfig(await action());
        setEditedPort(appId, null);
      } catch (reason) {
        setRowError(appId, errorText(reason));
      }
    },
    [setEditedPort, setRowError],
  );

  const toggleAllocation = useCallback(async (enabled: boolean) => {
    try {
      setConfig(await backendBridge.savePortAllocationEnabled(enabled));
    } catch (reason) {
      setAllocationError(errorText(reason));
    }
  }, []);

  const allocateAll = useCallback(async (force: boolean) => {
    setAllocating(true);
    setAllocationError(null);
    try {
      setConfig(await backendBridge.allocateAllPorts(force));
      setEditedPorts({});
      setRowErrors({});
      return true;
    } catch (reason) {
      setAllocationError(errorText(reason));
      return false;
    } finally {
      setAllocating(false);
    }
  }, []);

  return {
    config,
    setConfig,
    portControls,
    order,
    setOrder,
    editedPorts,
    setEditedPort,
    rowErrors,
    runRowAction,
    allocating,
    allocationError,
    setAllocationError,
    toggleAllocation,
    allocateAll,
  };
}
