import { useEffect, useRef, useState } from "react";
import { whileVisible } from "../../lib/pageVisibility";
import { HISTORY_INTERVAL_MS, HistoryTracker } from "./history";

interface TickGroup {
  members: Set<() => void>;
  timer: number;
}

// Histories whose ticks start in the same turn (the cards' values mostly become available with one
// refresh) share one timer: their samples come in one task, so the strip renders and paints once
// per tick instead of once per card.
const openGroups = new Map<number, TickGroup>();

function joinTicks(intervalMs: number, tick: () => void): () => void {
  let group = openGroups.get(intervalMs);
  if (!group) {
    const members = new Set<() => void>();
    const fresh: TickGroup = {
      members,
      timer: window.setInterval(() => {
        for (const member of [...members]) member();
      }, intervalMs),
    };
    openGroups.set(intervalMs, fresh);
    // A history that starts later keeps its own phase.
    queueMicrotask(() => {
      if (openGroups.get(intervalMs) === fresh) openGroups.delete(intervalMs);
    });
    group = fresh;
  }
  const joined = group;
  joined.members.add(tick);
  return () => {
    joined.members.delete(tick);
    if (joined.members.size > 0) return;
    window.clearInterval(joined.timer);
    if (openGroups.get(intervalMs) === joined) openGroups.delete(intervalMs);
  };
}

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
    return whileVisible(() =>
      joinTicks(intervalMs, () => {
        const tracker = trackerRef.current!;
        tracker.tick();
        setHistory(tracker.history);
      }),
    );
  }, [available, intervalMs]);

  return history;
}
