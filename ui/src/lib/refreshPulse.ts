// The moments the popover's held state was refreshed. Work that follows the refreshes (the charts'
// samples) runs in the same turn as the new state, so both render and paint as one frame instead
// of two a little apart; each frame of a shown popover costs the page and the program alike.

type Listener = () => void;

const listeners = new Set<Listener>();

/** Calls `listener` after every refresh of the held state; answers a function that stops it. */
export function onRefreshed(listener: Listener): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

/** Said by the refresh's owner right after it handed the new state to React. */
export function announceRefreshed(): void {
  for (const listener of [...listeners]) listener();
}
