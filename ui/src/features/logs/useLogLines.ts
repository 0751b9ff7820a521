// The lines of one log: loaded from the backend's store, then fed by "log-line" events. Live
// lines are gathered and appended once per animation frame, so a chatty server costs one render
// per frame however many lines it prints, and the list never outgrows what the store keeps.

import { useCallback, useEffect, useRef, useState } from "react";
import { backendBridge } from "../../api/backendBridge";
import { listen, type Unlisten } from "../../shell/shell";
import { appendBounded, liveLine, storedLine, type DisplayLine } from "./logModel";

/** Flushes even when the view is hidden and animation frames stop coming. */
const FLUSH_FALLBACK_MS = 250;

export interface LogLinesHandle {
  lines: DisplayLine[];
  /** Replaces the lines with the store's. */
  reload(): void;
  /** Empties the shown lines (the store is the caller's business). */
  clear(): void;
}

export interface LogLineEvent {
  appId?: unknown;
  mode?: unknown;
  stream?: unknown;
  text?: unknown;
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
  const pending = useRef<DisplayLine[]>([]);
  const frame = useRef<number | null>(null);
  const timer = useRef<number | null>(null);
  const generation = useRef(0);

  const cancelFlush = useCallback(() => {
    if (frame.current != null) cancelAnimationFrame(frame.current);
    if (timer.current != null) window.clearTimeout(timer.current);
    frame.current = null;
    timer.current = null;
  }, []);

  const flush = useCallback(() => {
    cancelFlush();
    const batch = pending.current;
    pending.current = [];
    if (batch.length > 0) setLines((prev) => appendBounded(prev, batch));
  }, [cancelFlush]);

  const load = useCallback(
    (target: string | null, mode: string) => {
      const ticket = ++generation.current;
      if (!target) return;
      backendBridge.getLogs(target, mode).then(
        (stored) => {
          if (ticket !== generation.current) return;
          // The answer already holds every line that arrived while it was on its way.
          pending.current = [];
          cancelFlush();
          setLines(appendBounded([], stored.map(storedLine)));
        },
        () => {},
      );
    },
    [cancelFlush],
  );

  useEffect(() => {
    pending.current = [];
    cancelFlush();
    if (emptyOnLoad || !appId) setLines([]);
    load(appId, source);
  }, [appId, source, emptyOnLoad, load, cancelFlush]);

  useEffect(() => {
    if (!appId) return;
    const stop = subscribeAll([
      [
        "log-line",
        (payload) => {
          const p = (payload ?? {}) as LogLineEvent;
          if (p.appId !== appId || p.mode !== source) return;
          pending.current.push(liveLine(p));
          if (frame.current == null) frame.current = requestAnimationFrame(flush);
          if (timer.current == null) timer.current = window.setTimeout(flush, FLUSH_FALLBACK_MS);
        },
      ],
    ]);
    return () => {
      stop();
      cancelFlush();
    };
  }, [appId, source, flush, cancelFlush]);

  const reload = useCallback(() => load(appId, source), [load, appId, source]);
  const clear = useCallback(() => {
    generation.current++;
    pending.current = [];
    cancelFlush();
    setLines([]);
  }, [cancelFlush]);

  return { lines, reload, clear };
}
