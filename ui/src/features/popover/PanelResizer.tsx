import { useRef } from "react";

/** The border between the main and the log panel; reports horizontal moves while pressed. */
export function PanelResizer({ onDrag, onDragEnd }: { onDrag(dx: number): void; onDragEnd(): void }) {
  const last = useRef<number | null>(null);
  const onMouseDown = (event: React.MouseEvent) => {
    if (event.button !== 0) return;
    event.preventDefault();
    last.current = event.clientX;
    const body = document.body.style;
    const saved = { cursor: body.cursor, userSelect: body.userSelect };
    body.cursor = "col-resize";
    body.userSelect = "none";
    const onMove = (move: MouseEvent) => {
      if (last.current == null) return;
      const dx = move.clientX - last.current;
      last.current = move.clientX;
      if (dx !== 0) onDrag(dx);
    };
    const onUp = () => {
      last.current = null;
      body.cursor = saved.cursor;
      body.userSelect = saved.userSelect;
      window.removeEventListener("mousemove", onMove);
      window.removeEventListener("mouseup", onUp);
      onDragEnd();
    };
    window.addEventListener("mousemove", onMove);
    window.addEventListener("mouseup", onUp);
  };
  return (
    <div
      role="separator"
      aria-orientation="vertical"
      aria-label="Resize panels"
      onMouseDown={onMouseDown}
      className="w-1 shrink-0 cursor-col-resize bg-border hover:bg-accent/40"
    />
  );
}
