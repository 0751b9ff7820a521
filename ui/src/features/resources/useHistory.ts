import { useEffect, useRef, useState } from "react";
import { whileVisible } from "../../lib/pageVisibility";
import { HISTORY_INTERVAL_MS, HistoryTracker } from "./history";

/** The history of a value that is null while unavailable. */
export function useHistory(value: number | null, intervalMs = HISTORY_INTERVAL_MS): readonly number[] {
  const trackerRef = useRef<HistoryTracker | null>(null);
  trackerRef.current ??= new HistoryTracker();
  const [history, setHistory] = useState<readonly number[]>([]);
  const available = value != null;

  useEffect(() => {
    const tracker = trackerRef.current!;
    tracker.update(value);
    setHistory(tracker.history);
    // Only the first value of an available stretch is sampled at once; later changes wait for the tick.
  }, [value]);

  useEffect(() => {
    if (!available) return;
    // The held values do not change while the popover is hidden (nothing refreshes them), so the
    // samples pause with it instead of filling the chart with copies of one stale value.
    return whileVisible(() => {
      const timer = window.setInterval(() => {
        const tracker = trackerRef.current!;
        tracker.tick();
        setHistory(tracker.history);
      }, intervalMs);
      return () => window.clearInterval(timer);
    });
  }, [available, intervalMs]);

  return history;
}
