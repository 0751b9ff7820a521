// Short histories of the summary's values for the cards' charts. They read values the popover
// already holds; nothing here asks the backend.

export const HISTORY_LIMIT = 48;
export const HISTORY_INTERVAL_MS = 2_000;

export function appendSample(history: readonly number[], value: number, limit = HISTORY_LIMIT): number[] {
  const next = [...history, value];
  return next.length > limit ? next.slice(next.length - limit) : next;
}

/**
 * One value's history: a sample when the value becomes available, one per tick while it stays
 * available (the newest value at that moment), and empty again once it is unavailable.
 */
export class HistoryTracker {
  private samples: number[] = [];
  private current: number | null = null;

  constructor(private readonly limit = HISTORY_LIMIT) {}

  /** Returns true when availability began, so the caller counts its next tick from then. */
  update(value: number | null): boolean {
    const wasAvailable = this.current != null;
    this.current = value;
    if (value == null) {
      this.samples = [];
      return false;
    }
    if (!wasAvailable) {
      this.samples = appendSample(this.samples, value, this.limit);
      return true;
    }
    return false;
  }

  tick(): void {
    if (this.current == null) return;
    this.samples = appendSample(this.samples, this.current, this.limit);
  }

  get history(): readonly number[] {
    return this.samples;
  }
}
