// Work that only makes sense while the page is on screen. A hidden window's page lives on (the
// windows are never destroyed), and a timer left running there wakes both the page and the
// backend for nothing.

/**
 * Runs `start` whenever the page becomes visible (and at once when it already is); the function it
 * answers is called when the page is hidden again. Answers a function that stops all of it.
 */
export function whileVisible(start: () => () => void, doc: Document = document): () => void {
  let stop: (() => void) | null = null;
  const sync = () => {
    const visible = doc.visibilityState === "visible";
    if (visible && !stop) stop = start();
    else if (!visible && stop) {
      stop();
      stop = null;
    }
  };
  sync();
  doc.addEventListener("visibilitychange", sync);
  return () => {
    doc.removeEventListener("visibilitychange", sync);
    stop?.();
    stop = null;
  };
}
