// The settings window's state: a copy of one app, loaded on "open-settings", with the port
// control of its folder and commands kept in step as the user types.

import { useCallback, useEffect, useRef, useState } from "react";
import { backendBridge } from "../../api/backendBridge";
import type { AppEntry, PortControlInfo } from "../../api/types";
import { currentWindow, errorText, listen } from "../../shell/shell";
import { isPortNumber, PORT_RANGE_TEXT } from "../ports/portLogic";

export interface SettingsEditor {
  app: AppEntry | null;
  otherApps: AppEntry[];
  portControl: PortControlInfo | null;
  setApp(update: (app: AppEntry) => AppEntry): void;
  /**
   * `update_app`, then `install_hooks`, then hide. A failure leaves the window open and says what
   * happened in `saveError`: nothing saved, or the app saved without its hooks.
   */
  save(app: AppEntry): Promise<void>;
  saveError: string | null;
  /**
   * Whether the typed port can be sent: the backend would answer a port outside 1-65535 with its
   * argument decoder's text, so the window says so itself in `portError`.
   */
  checkPort(app: AppEntry, locked: boolean): boolean;
  portError: string | null;
  clearPortError(): void;
}

/** What the window says when a save went wrong; the backend's text is kept whole. */
export function saveFailureText(step: "app" | "hooks", error: unknown): string {
  const reason = errorText(error);
  return step === "app"
    ? `The settings were not saved: ${reason}`
    : `The settings were saved, but the editor hooks were not installed: ${reason}`;
}

export function useSettingsEditor(): SettingsEditor {
  const [app, setAppState] = useState<AppEntry | null>(null);
  const [otherApps, setOtherApps] = useState<AppEntry[]>([]);
  const [portControl, setPortControl] = useState<PortControlInfo | null>(null);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [portError, setPortError] = useState<string | null>(null);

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
          if (found) {
            setAppState(structuredClone(found));
            setSaveError(null);
            setPortError(null);
          }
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
    setSaveError(null);
    try {
      await backendBridge.updateApp(toSave);
    } catch (error) {
      setSaveError(saveFailureText("app", error));
      return;
    }
    try {
      await backendBridge.installHooks(toSave.id);
    } catch (error) {
      setSaveError(saveFailureText("hooks", error));
      return;
    }
    await currentWindow.hide().catch(() => {});
  }, []);

  const checkPort = useCallback((toCheck: AppEntry, locked: boolean) => {
    const ok = locked || toCheck.port == null || isPortNumber(toCheck.port);
    setPortError(ok ? null : PORT_RANGE_TEXT);
    return ok;
  }, []);
  const clearPortError = useCallback(() => setPortError(null), []);

  return { app, otherApps, portControl, setApp, save, saveError, checkPort, portError, clearPortError };
}
