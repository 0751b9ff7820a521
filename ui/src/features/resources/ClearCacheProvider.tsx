// Cache clearing for the whole popover: one confirmation dialog (one app and mode, or all apps)
// and one progress record that follows the backend's cache-clear events.

import { createContext, lazy, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { backendBridge } from "../../api/backendBridge";
import type { AppEntry, CacheDirEntry, Mode } from "../../api/types";
import { listen } from "../../shell/shell";
import { clearAllCaches } from "./clearAll";
import { OnceOpened } from "../../components/OnceOpened";
import type { ClearRequest } from "./ClearCacheDialog";
import { CLEAR_EVENTS, nextProgress, PROGRESS_LINGER_MS, type ClearEvent, type ClearProgress } from "./clearProgress";

export interface ClearCacheApi {
  requestClearCache(app: AppEntry, mode: Mode): void;
  requestClearAllCache(apps: readonly AppEntry[], totalBytes: number | null): void;
  progress: ClearProgress | null;
  /** A clear-all sequence is under way (also between its steps, when no clearing runs). */
  clearingAll: boolean;
}

const ClearCacheDialog = lazy(() => import("./ClearCacheDialog").then((m) => ({ default: m.ClearCacheDialog })));

const ClearCacheContext = createContext<ClearCacheApi | null>(null);

export function useClearCache(): ClearCacheApi {
  const api = useContext(ClearCacheContext);
  if (!api) throw new Error("useClearCache outside ClearCacheProvider");
  return api;
}

export function ClearCacheProvider({ onRefresh, children }: { onRefresh(): void; children: ReactNode }) {
  const [request, setRequest] = useState<ClearRequest | null>(null);
  const [selected, setSelected] = useState<ReadonlySet<string>>(new Set());
  const [progress, setProgress] = useState<ClearProgress | null>(null);
  const [clearingAll, setClearingAll] = useState(false);
  const refreshRef = useRef(onRefresh);
  refreshRef.current = onRefresh;
  const requestSeq = useRef(0);

  useEffect(() => {
    let alive = true;
    let lingerTimer: number | undefined;
    const stops: Array<() => void> = [];
    for (const type of CLEAR_EVENTS) {
      void listen(type, (payload) => {
        setProgress((current) => nextProgress(current, { type, payload } as ClearEvent));
        window.clearTimeout(lingerTimer);
        if (type === "cache-clear-finished" || type === "cache-clear-failed") {
          lingerTimer = window.setTimeout(() => alive && setProgress(null), PROGRESS_LINGER_MS);
        }
        if (type === "cache-clear-finished") refreshRef.current();
      }).then((stop) => (alive ? stops.push(stop) : stop()));
    }
    return () => {
      alive = false;
      window.clearTimeout(lingerTimer);
      stops.forEach((stop) => stop());
    };
  }, []);

  const requestClearCache = useCallback((app: AppEntry, mode: Mode) => {
    const mine = ++requestSeq.current;
    setSelected(new Set());
    setRequest({ scope: "single", app, mode, entries: [], loading: true });
    const done = (entries: CacheDirEntry[]) => {
      if (mine !== requestSeq.current) return;
      setRequest((current) => (current?.scope === "single" ? { ...current, entries, loading: false } : current));
      setSelected(new Set(entries.map((entry) => entry.relPath)));
    };
    backendBridge.getProjectCacheEntries(app.id, mode).then(done, () => done([]));
  }, []);

  const requestClearAllCache = useCallback((apps: readonly AppEntry[], totalBytes: number | null) => {
    if (apps.length === 0) return;
    ++requestSeq.current;
    setRequest({ scope: "all", apps: [...apps], totalBytes });
  }, []);

  const close = useCallback(() => {
    ++requestSeq.current;
    setRequest(null);
  }, []);

  const confirm = useCallback(async () => {
    const current = request;
    if (!current) return;
    if (current.scope === "single") {
      try {
        await backendBridge.clearProjectCache(current.app.id, current.mode, [...selected]);
        close();
        refreshRef.current();
      } catch {
        // The backend reports a failed clearing through "cache-clear-failed"; the dialog just closes.
        close();
      }
      return;
    }
    close();
    setClearingAll(true);
    try {
      await clearAllCaches(
        current.apps.map((app) => app.id),
        {
          clear: (appId, mode) => backendBridge.clearProjectCache(appId, mode, null),
          listen: (event, handler) => listen(event, handler),
        },
      );
    } finally {
      setClearingAll(false);
      refreshRef.current();
    }
  }, [request, selected, close]);

  const api = useMemo(
    () => ({ requestClearCache, requestClearAllCache, progress, clearingAll }),
    [requestClearCache, requestClearAllCache, progress, clearingAll],
  );

  return (
    <ClearCacheContext.Provider value={api}>
      {children}
      <OnceOpened open={request != null}>
        <ClearCacheDialog request={request} selected={selected} onSelect={setSelected} onCancel={close} onConfirm={() => void confirm()} />
      </OnceOpened>
    </ClearCacheContext.Provider>
  );
}
