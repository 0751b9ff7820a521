import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { whileVisible } from "../../lib/pageVisibility";
import { onRefreshed } from "../../lib/refreshPulse";
import { HISTORY_INTERVAL_MS, HistoryTracker } from "./history";

// A refresh that follows another one sooner than this share of the interval (one asked for by a
// backend event) takes no sample of its own.
const SHORTEST_TICK_SHARE = 0.75;

/**
 * The history of a value that is null while unavailable. Its samples are taken with the refreshes
 * of the popover's state (at most one per interval), in the render that brings the refreshed
 * value: the charts move in the same frame as the figures beside them.
 */
export function useHistory(value: number | null, intervalMs = HISTORY_INTERVAL_MS): readonly number[] {
  const trackerRef = useRef<HistoryTracker | null>(null);
  trackerRef.current ??= new HistoryTracker();
  const [history, setHistory] = useState<readonly number[]>([]);
  const [pulse, setPulse] = useState(0);
  const lastSample = useRef(0);
  const available = value != null;

  // Layout effects, in this order: a refresh's new value reaches the tracker before its tick, and
  // the sample renders before the frame is painted.
  useLayoutEffect(() => {
    const tracker = trackerRef.current!;
    if (tracker.update(value)) lastSample.current = performance.now();
    setHistory(tracker.history);
    // Only the first value of an available stretch is sampled at once; later changes wait for the tick.
  }, [value]);

  useLayoutEffect(() => {
    if (pulse === 0) return;
    const now = performance.now();
    if (now - lastSample.current < intervalMs * SHORTEST_TICK_SHARE) return;
    lastSample.current = now;
    const tracker = trackerRef.current!;
    tracker.tick();
    setHistory(tracker.history);
  }, [pulse, intervalMs]);

  useEffect(() => {
    if (!available) return;
    // Nothing refreshes the held values while the popover is hidden except a backend event now and
    // then, so the samples pause with it instead of filling the chart with copies of a stale value.
    return whileVisible(() => onRefreshed(() => setPulse((count) => count + 1)));
  }, [available]);

  return history;
}
