// Only the lines in view are in the document: a long log stays cheap to draw and to scroll.

import { useVirtualizer } from "@tanstack/react-virtual";
import { useCallback, useEffect, useRef } from "react";
import { cn } from "../../lib/cn";
import { stripTerminalCodes } from "../../lib/format";
import { timeOfDay, type DisplayLine } from "./logModel";

const STREAM_CLASS: Record<string, string> = {
  stderr: "text-danger",
  system: "text-log-system",
};

export function LogLines({
  lines,
  fontSize,
  emptyText,
  followKey,
  className,
}: {
  lines: DisplayLine[];
  fontSize: 11 | 12;
  /** Shown when there are no lines; none shows an empty area. */
  emptyText?: string | null;
  /** A change of this value (liveness) scrolls to the end too. */
  followKey?: unknown;
  className?: string;
}) {
  const scroller = useRef<HTMLDivElement>(null);
  const rowHeight = Math.round(fontSize * 1.5);
  // Stable callbacks: the virtualizer recomputes every row's position whenever one changes.
  const linesRef = useRef(lines);
  linesRef.current = lines;
  const getItemKey = useCallback((index: number) => linesRef.current[index]?.id ?? index, []);
  const estimateSize = useCallback(() => rowHeight, [rowHeight]);
  const getScrollElement = useCallback(() => scroller.current, []);
  const virtualizer = useVirtualizer({
    count: lines.length,
    getScrollElement,
    estimateSize,
    getItemKey,
    overscan: 12,
    // Scroll-driven renders wait for React's own batching instead of forcing a synchronous one.
    useFlushSync: false,
  });

  useEffect(() => {
    const element = scroller.current;
    if (!element || lines.length === 0) return;
    const frame = requestAnimationFrame(() => {
      element.scrollTo({ top: element.scrollHeight, behavior: "smooth" });
    });
    return () => cancelAnimationFrame(frame);
  }, [lines, followKey]);

  return (
    <div
      ref={scroller}
      data-testid="log-lines"
      data-line-count={lines.length}
      className={cn("min-h-0 flex-1 overflow-y-auto bg-log-bg px-3 py-2 font-mono", className)}
      // Size containment keeps each batch's layout inside the list.
      style={{ fontSize, lineHeight: `${rowHeight}px`, contain: "strict" }}
    >
      {lines.length === 0 ? (
        emptyText ? <div className="py-6 text-center text-text-faint">{emptyText}</div> : null
      ) : (
        <div className="relative w-full" style={{ height: virtualizer.getTotalSize() }}>
          {virtualizer.getVirtualItems().map((item) => {
            const line = lines[item.index];
            return (
              <div
                key={item.key}
                data-index={item.index}
                ref={virtualizer.measureElement}
                data-log-line=""
                className="absolute left-0 top-0 w-full whitespace-pre-wrap break-words"
                style={{ transform: `translateY(${item.start}px)` }}
              >
                <span className="text-log-timestamp">{timeOfDay(line.timestamp)} </span>
                <span className={STREAM_CLASS[line.stream] ?? "text-log-stdout"}>{stripTerminalCodes(line.text)}</span>
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}
