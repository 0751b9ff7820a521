import { useEffect, useRef, useState } from "react";
import { whileVisible } from "../../lib/pageVisibility";
import { onRefreshed } from "../../lib/refreshPulse";
import { HISTORY_INTERVAL_MS, HistoryTracker } from "./history";

// A refresh that follows another one sooner than this share of the interval (one asked for by a
// backend event) takes no sample of its own.
const SHORTEST_TICK_SHARE = 0.75;

interface Held {
  tracker: HistoryTracker;
  /** The value and the pulse the tracker has taken in; undefined before the first render. */
  value: number | null | undefined;
  pulse: number;
  lastSample: number;
}

/**
 * The history of a value that is null while unavailable. Its samples are taken with the refreshes
 * of the popover's state (at most one per interval), in the render that brings the refreshed
 * value: the charts move in the same frame as the figures beside them.
 */
export function useHistory(value: number | null, intervalMs = HISTORY_INTERVAL_MS): readonly number[] {
  const [pulse, setPulse] = useState(0);
  const heldRef = useRef<Held | null>(null);
  heldRef.current ??= { tracker: new HistoryTracker(), value: undefined, pulse: 0, lastSample: 0 };
  const held = heldRef.current;
  // Taken in the render itself rather than in an effect that sets state, which cost a second render
  // of the cards on every refresh. Each step is taken once for each new value and each new pulse,
  // so a render that React repeats takes no second sample. The new value comes first, so the
  // refresh's sample is of its value.
  if (value !== held.value) {
    held.value = value;
    // Only the first value of an available stretch is sampled at once; later changes wait for the tick.
    if (held.tracker.update(value)) held.lastSample = performance.now();
  }
  if (pulse !== held.pulse) {
    held.pulse = pulse;
    const now = performance.now();
    if (now - held.lastSample >= intervalMs * SHORTEST_TICK_SHARE) {
      held.lastSample = now;
      held.tracker.tick();
    }
  }

  const available = value != null;
  useEffect(() => {
    if (!available) return;
    // Nothing refreshes the held values while the popover is hidden except a backend event now and
    // then, so the samples pause with it instead of filling the chart with copies of a stale value.
    return whileVisible(() => onRefreshed(() => setPulse((count) => count + 1)));
  }, [available]);

  return held.tracker.history;
}
