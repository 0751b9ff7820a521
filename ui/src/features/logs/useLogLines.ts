// The lines of one log: loaded from the backend's store, then fed by "log-line" events. Live
// lines are gathered and appended in one animation frame at most every `LIVE_APPLY_INTERVAL_MS`,
// so a chatty server costs a few renders a second however many lines it prints, and the list
// never outgrows what the store keeps.
// Events carry the stored line's id (newer hosts): a line the view holds already, from the
// store's answer or an earlier event, is not shown twice.

import { useCallback, useEffect, useRef, useState } from "react";
import { backendBridge } from "../../api/backendBridge";
import { createFrameBatch } from "../../lib/frameBatch";
import { listen, type Unlisten } from "../../shell/shell";
import type { LogLineEvent } from "../../api/types";
import { appendBounded, LIVE_APPLY_INTERVAL_MS, liveLine, mergeStoredAnswer, STORE_CUT_ABOVE, storedLine, type DisplayLine } from "./logModel";

/** Flushes even when the view is hidden and animation frames stop coming. */
const FLUSH_FALLBACK_MS = 250;

export interface LogLinesHandle {
  lines: DisplayLine[];
  /** Replaces the lines with the store's. */
  reload(): void;
  /** Empties the shown lines (the store is the caller's business). */
  clear(): void;
}

export function subscribeAll(subscriptions: Array<[string, (payload: unknown) => void]>): () => void {
  let alive = true;
  const unlistens: Unlisten[] = [];
  for (const [event, handler] of subscriptions) {
    void listen(event, handler).then((unlisten) => {
      if (alive) unlistens.push(unlisten);
      else unlisten();
    });
  }
  return () => {
    alive = false;
    for (const unlisten of unlistens) unlisten();
  };
}

/**
 * `appId` null shows nothing. `emptyOnLoad` empties the list before the store answers (a live
 * source, whose old lines would otherwise flash before the fresh ones).
 */
export function useLogLines(appId: string | null, source: string, emptyOnLoad: boolean): LogLinesHandle {
  const [lines, setLines] = useState<DisplayLine[]>([]);
  const generation = useRef(0);
  /** Store ids of the shown and pending lines; ids are unique across all logs. */
  const held = useRef(new Set<number>());
  /** Live lines with an id that came while `get_logs` was on its way; null when none is. */
  const arrived = useRef<DisplayLine[] | null>(null);

  const [live] = useState(() => {
    const batch = createFrameBatch<DisplayLine>(
      (lines) =>
        setLines((prev) => {
          const next = appendBounded(prev, lines);
          // Lines cut from the front leave their ids behind; forget them now and then.
          if (held.current.size > 2 * STORE_CUT_ABOVE) held.current = idsOf(next, batch.queued);
          return next;
        }),
      { interval: LIVE_APPLY_INTERVAL_MS, fallback: FLUSH_FALLBACK_MS },
    );
    return batch;
  });

  const load = useCallback(
    (target: string | null, mode: string) => {
      const ticket = ++generation.current;
      if (!target) return;
      arrived.current ??= [];
      backendBridge.getLogs(target, mode).then(
        (stored) => {
          if (ticket !== generation.current) return;
          // The answer holds the lines stored before it; of those that came meanwhile, only the
          // ones stored after it are added.
          const merged = mergeStoredAnswer(stored.map(storedLine), arrived.current ?? []);
          arrived.current = null;
          live.drop();
          held.current = idsOf(merged, []);
          setLines(merged);
        },
        () => {},
      );
    },
    [live],
  );

  useEffect(() => {
    arrived.current = null;
    live.drop();
    if (emptyOnLoad || !appId) {
      held.current = new Set();
      setLines([]);
    }
    load(appId, source);
  }, [appId, source, emptyOnLoad, load, live]);

  useEffect(() => {
    if (!appId) return;
    const stop = subscribeAll([
      [
        "log-line",
        (payload) => {
          const p = (payload ?? {}) as Partial<LogLineEvent>;
          if (p.appId !== appId || p.mode !== source) return;
          const line = liveLine(p);
          if (line.storeId != null) {
            if (held.current.has(line.storeId)) return;
            held.current.add(line.storeId);
            arrived.current?.push(line);
          }
          live.push(line);
        },
      ],
    ]);
    return () => {
      stop();
      live.drop();
    };
  }, [appId, source, live]);

  const reload = useCallback(() => load(appId, source), [load, appId, source]);
  const clear = useCallback(() => {
    generation.current++;
    arrived.current = null;
    held.current = new Set();
    live.drop();
    setLines([]);
  }, [live]);

  return { lines, reload, clear };
}

function idsOf(...lists: Array<readonly DisplayLine[]>): Set<number> {
  const ids = new Set<number>();
  for (const list of lists) for (const line of list) if (line.storeId != null) ids.add(line.storeId);
  return ids;
}
