// A row's or tile's own build state: building from the press or "build-started", then the result
// of "build-finished" for four seconds.

import { useCallback, useEffect, useRef, useState } from "react";
import { backendBridge } from "../../api/backendBridge";
import { listen } from "../../shell/shell";

export type BuildState = "idle" | "building" | "succeeded" | "failed";
export const BUILD_RESULT_MS = 4_000;

export function useBuildState(appId: string, onRefresh: () => void) {
  const [state, setState] = useState<BuildState>("idle");
  const timer = useRef<number | undefined>(undefined);
  const refresh = useRef(onRefresh);
  refresh.current = onRefresh;

  const settle = useCallback((result: "succeeded" | "failed") => {
    window.clearTimeout(timer.current);
    setState(result);
    timer.current = window.setTimeout(() => setState("idle"), BUILD_RESULT_MS);
  }, []);

  useEffect(() => {
    let alive = true;
    const ends: Array<() => void> = [];
    const keep = (p: Promise<() => void>) =>
      void p.then((end) => (alive ? ends.push(end) : end()));
    keep(
      listen<{ appId?: string }>("build-started", (payload) => {
        if (payload?.appId !== appId) return;
        window.clearTimeout(timer.current);
        setState("building");
      }),
    );
    keep(
      listen<{ appId?: string; exitCode?: number | null }>("build-finished", (payload) => {
        if (payload?.appId !== appId) return;
        settle((payload.exitCode ?? 1) === 0 ? "succeeded" : "failed");
        refresh.current();
      }),
    );
    return () => {
      alive = false;
      window.clearTimeout(timer.current);
      for (const end of ends) end();
    };
  }, [appId, settle]);

  const build = useCallback(() => {
    window.clearTimeout(timer.current);
    setState("building");
    backendBridge.processBuild(appId).catch(() => settle("failed"));
  }, [appId, settle]);

  return { state, build };
}
