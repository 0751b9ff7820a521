// The snapshots per app as a store that rows subscribe to one app at a time: a refresh then
// re-renders only the rows whose own snapshots changed, not the whole list.

import { createContext, useContext, useRef, useSyncExternalStore } from "react";
import type { ProcessSnapshot } from "../../api/types";
import type { SnapshotIndex } from "./listModel";

const EMPTY: ProcessSnapshot[] = [];

export class SnapshotStore {
  private index: SnapshotIndex = new Map();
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

  all(): SnapshotIndex {
    return this.index;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
}

export const SnapshotStoreContext = createContext<SnapshotStore>(new SnapshotStore());

export function useAppSnapshots(appId: string): ProcessSnapshot[] | undefined {
  const store = useContext(SnapshotStoreContext);
  return useSyncExternalStore(store.subscribe, () => store.get(appId));
}

/** The snapshots of several apps; the same map while none of their arrays changes. */
export function useAppsSnapshots(appIds: readonly string[]): SnapshotIndex {
  const store = useContext(SnapshotStoreContext);
  const cached = useRef<SnapshotIndex>(new Map());
  const read = () => {
    const previous = cached.current;
    let same = previous.size === appIds.length;
    for (const id of appIds) if (previous.get(id) !== (store.get(id) ?? EMPTY)) same = false;
    if (same) return previous;
    const next: SnapshotIndex = new Map();
    for (const id of appIds) {
      next.set(id, store.get(id) ?? EMPTY);
    }
    cached.current = next;
    return next;
  };
  return useSyncExternalStore(store.subscribe, read);
}
