// Header areas marked `data-drag-region` move the window like a title bar: a press starts a
// window drag, a double click toggles maximise. Controls inside a region keep their clicks.

import { currentWindow } from "./shell";

const INTERACTIVE = "button, a, input, select, textarea, [role='button'], [contenteditable='true'], [data-no-drag]";

export function installDragRegions(doc: Document = document): () => void {
  const onMouseDown = (event: MouseEvent) => {
    if (event.button !== 0) return;
    const target = event.target instanceof Element ? event.target : null;
    if (!target?.closest("[data-drag-region]") || target.closest(INTERACTIVE)) return;
    event.preventDefault();
    const action = event.detail === 2 ? currentWindow.toggleMaximize() : currentWindow.startDragging();
    action.catch(() => {});
  };
  doc.addEventListener("mousedown", onMouseDown);
  return () => doc.removeEventListener("mousedown", onMouseDown);
}
