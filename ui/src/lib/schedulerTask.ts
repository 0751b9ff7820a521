// React's scheduler runs each batch of work in a task of its own, posted through setImmediate
// where the platform has it and otherwise through a MessageChannel. In the web view a
// MessageChannel's every message travels through the engine's network process and back, so each
// refresh of a shown popover woke three processes for it. A message a window posts to itself is
// delivered within the page; setTimeout(0) would be too, but is held back 4 ms once nested. This
// module is imported before React, which looks for setImmediate once, as it loads.

type Immediate = (run: () => void) => void;

/** A setImmediate made of messages the window posts to itself, run in the order they were asked. */
export function createImmediate(win: Window): Immediate {
  const token = `orvel-immediate-${Math.random().toString(36).slice(2)}`;
  const queue: Array<() => void> = [];
  win.addEventListener("message", (event) => {
    // The token is drawn afresh for each page, so no other sender's message carries it.
    if (event.data !== token) return;
    event.stopImmediatePropagation();
    queue.shift()?.();
  });
  return (run) => {
    queue.push(run);
    win.postMessage(token, "*");
  };
}

const host = window as Window & { setImmediate?: Immediate };
host.setImmediate ??= createImmediate(window);
