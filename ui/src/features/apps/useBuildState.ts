// A row's or tile's own build state: building from the press or "build-started", then the result
// of "build-finished" for four seconds. The states live in one store for all apps, outside the
// rows: the list keeps only the rows in view mounted, and a row scrolled away and back must show
// the same state. The store listens to the backend only while some row is watching.

import { useCallback, useSyncExternalStore } from "react";
import { backendBridge } from "../../api/backendBridge";
import { listen, type Unlisten } from "../../shell/shell";

export type BuildState = "idle" | "building" | "succeeded" | "failed";
export const BUILD_RESULT_MS = 4_000;

export class BuildStates {
  private readonly states = new Map<string, BuildState>();
  private readonly timers = new Map<string, number>();
  // Every watcher hears every change and reads its own app's state: a row handed over to another
  // app keeps its subscription, and a build's change reaches a screenful of rows at most.
  private readonly watchers = new Set<() => void>();
  private stopListening: (() => void) | null = null;

  get(appId: string): BuildState {
    return this.states.get(appId) ?? "idle";
  }

  /** The press of a Build button: building until the call fails or the backend reports. */
  build(appId: string): void {
    this.set(appId, "building");
    backendBridge.processBuild(appId).catch(() => this.settle(appId, "failed"));
  }

  subscribe = (watcher: () => void): (() => void) => {
    this.watchers.add(watcher);
    if (this.watchers.size === 1) this.startListening();
    return () => {
      this.watchers.delete(watcher);
      if (this.watchers.size === 0) {
        this.stopListening?.();
        this.stopListening = null;
      }
    };
  };

  private set(appId: string, state: BuildState): void {
    window.clearTimeout(this.timers.get(appId));
    this.timers.delete(appId);
    if (state === "idle") this.states.delete(appId);
    else this.states.set(appId, state);
    for (const watcher of [...this.watchers]) watcher();
  }

  private settle(appId: string, result: "succeeded" | "failed"): void {
    this.set(appId, result);
    this.timers.set(
      appId,
      window.setTimeout(() => this.set(appId, "idle"), BUILD_RESULT_MS),
    );
  }

  private startListening(): void {
    let alive = true;
    const ends: Unlisten[] = [];
    const keep = (p: Promise<Unlisten>) => void p.then((end) => (alive ? ends.push(end) : end()));
    keep(
      listen<{ appId?: string }>("build-started", (payload) => {
        if (typeof payload?.appId === "string") this.set(payload.appId, "building");
      }),
    );
    keep(
      listen<{ appId?: string; exitCode?: number | null }>("build-finished", (payload) => {
        if (typeof payload?.appId === "string") this.settle(payload.appId, (payload.exitCode ?? 1) === 0 ? "succeeded" : "failed");
      }),
    );
    this.stopListening = () => {
      alive = false;
      for (const end of ends) end();
    };
  }
}

const shared = new BuildStates();

/** `store` is for tests; the page's rows share one. */
export function useBuildState(appId: string, store: BuildStates = shared) {
  const state = useSyncExternalStore(store.subscribe, () => store.get(appId));
  const build = useCallback(() => store.build(appId), [store, appId]);
  return { state, build };
}
