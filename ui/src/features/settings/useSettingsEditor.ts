// The settings window's state: the stored app, loaded on "open-settings" and kept fresh while the
// window is shown, the user's edits over it, and the port control of its folder and commands kept
// in step as the user types.

import { useCallback, useEffect, useRef, useState } from "react";
import { saveAppChanges } from "../../api/appChanges";
import { backendBridge } from "../../api/backendBridge";
import type { AppEntry, LauncherConfig, PortControlInfo } from "../../api/types";
import { whileVisible } from "../../lib/pageVisibility";
import { REFRESH_INTERVAL_MS } from "../../lib/usePopoverBackend";
import { currentWindow, errorText, listen } from "../../shell/shell";
import { isPortNumber, PORT_RANGE_TEXT } from "../ports/portLogic";
import { editDraft, shownApp, type SettingsDraft, type SettingsField } from "./settingsDraft";

export interface SettingsEditor {
  /** The stored app with the user's edits over it, as the window shows it. */
  app: AppEntry | null;
  /** The app as last read from the configuration. */
  stored: AppEntry | null;
  draft: SettingsDraft;
  otherApps: AppEntry[];
  portControl: PortControlInfo | null;
  edit<K extends SettingsField>(key: K, value: AppEntry[K]): void;
  /**
   * The edits laid onto the app as stored at this moment, `update_app`, then `install_hooks`, then
   * hide. A failure leaves the window open and says what happened in `saveError`: nothing saved,
   * or the app saved without its hooks.
   */
  save(draft: SettingsDraft): Promise<void>;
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

function withoutSaved(draft: SettingsDraft, saved: SettingsDraft): SettingsDraft {
  const next: Record<string, unknown> = { ...draft };
  for (const [key, value] of Object.entries(saved)) if (next[key] === value) delete next[key];
  return next as SettingsDraft;
}

export function useSettingsEditor(): SettingsEditor {
  const [stored, setStored] = useState<AppEntry | null>(null);
  const [draft, setDraft] = useState<SettingsDraft>({});
  const [otherApps, setOtherApps] = useState<AppEntry[]>([]);
  const [portControl, setPortControl] = useState<PortControlInfo | null>(null);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [portError, setPortError] = useState<string | null>(null);
  const appId = useRef<string | null>(null);
  // Bumped by every "open-settings" and save, so a read that began before one is dropped.
  const loadSeq = useRef(0);

  const takeConfig = useCallback((config: LauncherConfig, id: string) => {
    if (appId.current !== id) return;
    const found = config.apps.find((entry) => entry.id === id);
    if (found) setStored(found);
    setOtherApps(config.apps.filter((entry) => entry.id !== id));
  }, []);

  useEffect(() => {
    let alive = true;
    let unlisten: (() => void) | null = null;
    void listen<{ appId?: string | null } | null>("open-settings", (payload) => {
      const id = payload?.appId;
      if (!id) return;
      const seq = ++loadSeq.current;
      backendBridge.getConfig().then(
        (config) => {
          if (!alive || seq !== loadSeq.current) return;
          // Each showing starts from the stored app, so the second event of a showing drops
          // edits made in between.
          if (config.apps.some((entry) => entry.id === id)) {
            appId.current = id;
            setDraft({});
            setSaveError(null);
            setPortError(null);
          }
          if (appId.current === id) takeConfig(config, id);
          else setOtherApps(config.apps.filter((entry) => entry.id !== id));
        },
        () => {},
      );
    }).then((stop) => {
      if (alive) unlisten = stop;
      else stop();
    });

    // While the window is shown, what other windows save reaches the fields left untouched.
    let reading = false;
    const reread = () => {
      const id = appId.current;
      if (!id || reading) return;
      reading = true;
      const seq = loadSeq.current;
      backendBridge
        .getConfig()
        .then((config) => {
          if (alive && seq === loadSeq.current) takeConfig(config, id);
        }, () => {})
        .finally(() => {
          reading = false;
        });
    };
    const stopPolling = whileVisible(() => {
      reread();
      const timer = window.setInterval(reread, REFRESH_INTERVAL_MS);
      window.addEventListener("focus", reread);
      return () => {
        window.clearInterval(timer);
        window.removeEventListener("focus", reread);
      };
    });
    return () => {
      alive = false;
      unlisten?.();
      stopPolling();
    };
  }, [takeConfig]);

  const app = stored ? shownApp(stored, draft) : null;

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

  const storedRef = useRef(stored);
  storedRef.current = stored;
  const edit = useCallback(<K extends SettingsField>(key: K, value: AppEntry[K]) => {
    const base = storedRef.current;
    if (base) setDraft((current) => editDraft(current, base, key, value));
  }, []);

  const save = useCallback(
    async (changes: SettingsDraft) => {
      const id = appId.current;
      if (!id) return;
      setSaveError(null);
      const seq = ++loadSeq.current;
      setDraft(changes);
      try {
        const config = await saveAppChanges(id, changes);
        // Saved: the saved fields follow the stored app again; what was typed since stays an edit.
        if (seq === loadSeq.current) {
          setDraft((current) => withoutSaved(current, changes));
          takeConfig(config, id);
        }
      } catch (error) {
        setSaveError(saveFailureText("app", error));
        return;
      }
      try {
        await backendBridge.installHooks(id);
      } catch (error) {
        setSaveError(saveFailureText("hooks", error));
        return;
      }
      await currentWindow.hide().catch(() => {});
    },
    [takeConfig],
  );

  const checkPort = useCallback((toCheck: AppEntry, locked: boolean) => {
    const ok = locked || toCheck.port == null || isPortNumber(toCheck.port);
    setPortError(ok ? null : PORT_RANGE_TEXT);
    return ok;
  }, []);
  const clearPortError = useCallback(() => setPortError(null), []);

  return { app, stored, draft, otherApps, portControl, edit, save, saveError, checkPort, portError, clearPortError };
}
