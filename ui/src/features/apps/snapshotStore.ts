// The snapshots per app as a store that rows subscribe to one app at a time: a refresh then
// re-renders only the rows whose own snapshots changed, not the whole list.

import { createContext, useContext, useRef, useSyncExternalStore } from "react";
import type { ProcessSnapshot } from "../../api/types";
import type { SnapshotIndex } from "./listModel";

const EMPTY: ProcessSnapshot[] = [];

/** A snapshot without its CPU and memory figures: what a row's look depends on besides them. */
function shapeOf(snaps: ProcessSnapshot[]): ProcessSnapshot[] {
  return snaps.map((s) => ({ ...s, stats: { cpuPercent: 0, memoryBytes: 0, portOpen: s.stats?.portOpen ?? false } }));
}

export class SnapshotStore {
  private index: SnapshotIndex = new Map();
  private readonly shapes = new Map<string, { key: string; shape: ProcessSnapshot[]; from: ProcessSnapshot[] }>();
  private readonly listeners = new Set<() => void>();

  /** Takes the index without telling anyone: rows rendered from now on read it. */
  prime(index: SnapshotIndex): void {
    this.index = index;
  }

  /** Tells the subscribed rows; those whose own snapshots changed render again. */
  notify(): void {
    for (const listener of [...this.listeners]) listener();
  }

  get(appId: string): ProcessSnapshot[] | undefined {
    return this.index.get(appId);
  }

  /** The app's snapshots without figures; the same array while only the figures change. */
  shape(appId: string): ProcessSnapshot[] {
    const snaps = this.index.get(appId) ?? EMPTY;
    const cached = this.shapes.get(appId);
    // The index keeps an app's array while its snapshots stay the same.
    if (cached && cached.from === snaps) return cached.shape;
    const key = JSON.stringify(snaps.map((s) => [s.mode, s.status, s.port, s.hasError, s.pid, s.lastExitCode, s.stats?.portOpen]));
    if (cached && cached.key === key) {
      cached.from = snaps;
      return cached.shape;
    }
    const shape = snaps === EMPTY ? EMPTY : shapeOf(snaps);
    this.shapes.set(appId, { key, shape, from: snaps });
    return shape;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
}

export const SnapshotStoreContext = createContext<SnapshotStore>(new SnapshotStore());

/** The app's snapshots with their figures: for the few elements that show CPU and memory. */
export function useAppSnapshots(appId: string): ProcessSnapshot[] | undefined {
  const store = useContext(SnapshotStoreContext);
  return useSyncExternalStore(store.subscribe, () => store.get(appId));
}

/** The app's snapshots without figures: a row re-renders only when its state changes. */
export function useAppShape(appId: string): ProcessSnapshot[] {
  const store = useContext(SnapshotStoreContext);
  return useSyncExternalStore(store.subscribe, () => store.shape(appId));
}

/** The figure-less snapshots of several apps; the same map while none of them changes. */
export function useAppsSnapshots(appIds: readonly string[]): SnapshotIndex {
  const store = useContext(SnapshotStoreContext);
  const cached = useRef<SnapshotIndex>(new Map());
  const read = () => {
    const previous = cached.current;
    let same = previous.size === appIds.length;
    for (const id of appIds) if (previous.get(id) !== store.shape(id)) same = false;
    if (same) return previous;
    const next: SnapshotIndex = new Map();
    for (const id of appIds) {
      next.set(id, store.shape(id));
    }
    cached.current = next;
    return next;
  };
  return useSyncExternalStore(store.subscribe, read);
}
