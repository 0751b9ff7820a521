// Items that come many times a second, handed on in batches: at most one an animation frame and
// one every `interval` ms, so however fast they come the page renders a few times a second. A
// hidden page gets no animation frames; `fallback` ms after the first item of a batch it is handed
// on all the same.

export interface FrameBatch<T> {
  /** Queues `item` and makes sure a batch will be handed on. */
  push(item: T): void;
  /** Hands on what is queued now; nothing when the queue is empty. */
  flush(): void;
  /** Forgets what is queued and the batch planned for it. */
  drop(): void;
  /** What is queued and not handed on yet. */
  readonly queued: readonly T[];
}

export interface FrameBatchTiming {
  /** The least time from one batch handed on to the next, in ms. */
  interval: number;
  /** The most time an item waits when no animation frame comes, in ms. */
  fallback: number;
}

/**
 * How long items that just arrived wait before the frame that hands them on is asked for: none
 * when the last batch is `interval` or more ago (an item after a quiet spell goes at the next
 * frame), else what is left of the interval. A clock read before the last batch counts as none
 * gone by.
 */
export function applyDelay(now: number, lastApply: number | null, interval: number): number {
  if (lastApply == null) return 0;
  const since = Math.max(0, now - lastApply);
  return Math.max(0, interval - since);
}

export function createFrameBatch<T>(apply: (batch: T[]) => void, { interval, fallback }: FrameBatchTiming): FrameBatch<T> {
  let queued: T[] = [];
  let frame: number | null = null;
  let pacer: number | null = null;
  let timer: number | null = null;
  let lastApply: number | null = null;

  const cancel = () => {
    if (frame != null) cancelAnimationFrame(frame);
    if (pacer != null) window.clearTimeout(pacer);
    if (timer != null) window.clearTimeout(timer);
    frame = pacer = timer = null;
  };

  const flush = () => {
    cancel();
    const batch = queued;
    queued = [];
    if (batch.length === 0) return;
    lastApply = performance.now();
    apply(batch);
  };

  return {
    push(item) {
      queued.push(item);
      if (frame == null && pacer == null) {
        const delay = applyDelay(performance.now(), lastApply, interval);
        if (delay === 0) frame = requestAnimationFrame(flush);
        else
          pacer = window.setTimeout(() => {
            pacer = null;
            frame = requestAnimationFrame(flush);
          }, delay);
      }
      timer ??= window.setTimeout(flush, fallback);
    },
    flush,
    drop() {
      cancel();
      queued = [];
    },
    get queued() {
      return queued;
    },
  };
}
