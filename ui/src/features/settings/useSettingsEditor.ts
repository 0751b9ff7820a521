// The settings window's state: a copy of one app, loaded on "open-settings", with the port
// control of its folder and commands kept in step as the user types.

import { useCallback, useEffect, useRef, useState } from "react";
import { backendBridge } from "../../api/backendBridge";
import type { AppEntry, PortControlInfo } from "../../api/types";
import { currentWindow, listen } from "../../shell/shell";

export interface SettingsEditor {
  app: AppEntry | null;
  otherApps: AppEntry[];
  portControl: PortControlInfo | null;
  setApp(update: (app: AppEntry) => AppEntry): void;
  /** `update_app`, then `install_hooks`, then hide; a failure leaves the window as it is. */
  save(app: AppEntry): Promise<void>;
}

export function useSettingsEditor(): SettingsEditor {
  const [app, setAppState] = useState<AppEntry | null>(null);
  const [otherApps, setOtherApps] = useState<AppEntry[]>([]);
  const [portControl, setPortControl] = useState<PortControlInfo | null>(null);

  useEffect(() => {
    let alive = true;
    let unlisten: (() => void) | null = null;
    void listen<{ appId?: string | null } | null>("open-settings", (payload) => {
      const appId = payload?.appId;
      if (!appId) return;
      backendBridge.getConfig().then(
        (config) => {
          if (!alive) return;
          const found = config.apps.find((entry) => entry.id === appId);
          // A fresh copy each time, so the second event of a showing drops edits made in between.
          if (found) setAppState(structuredClone(found));
          setOtherApps(config.apps.filter((entry) => entry.id !== appId));
        },
        () => {},
      );
    }).then((stop) => {
      if (alive) unlisten = stop;
      else stop();
    });
    return () => {
      alive = false;
      unlisten?.();
    };
  }, []);

  const inspectKey = app ? JSON.stringify([app.id, app.subfolder, app.devCommand, app.startCommand]) : null;
  const inspectSeq = useRef(0);
  useEffect(() => {
    const seq = ++inspectSeq.current;
    if (!app) {
      setPortControl(null);
      return;
    }
    backendBridge.inspectProjectPort(app.subfolder ?? "", app.devCommand ?? "", app.startCommand ?? "").then(
      (info) => {
        if (seq === inspectSeq.current) setPortControl(info);
      },
      () => {
        if (seq === inspectSeq.current) setPortControl(null);
      },
    );
    // Only the inputs of the inspection count; other edits must not ask again.
  }, [inspectKey]);

  const setApp = useCallback((update: (current: AppEntry) => AppEntry) => {
    setAppState((current) => (current ? update(current) : current));
  }, []);

  const save = useCallback(async (toSave: AppEntry) => {
    await backendBridge.updateApp(toSave);
    await backendBridge.installHooks(toSave.id);
    await currentWindow.hide();
  }, []);

  return { app, otherApps, portControl, setApp, save };
}
