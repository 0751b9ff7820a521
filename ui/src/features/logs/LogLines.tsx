// Only the lines in view are in the document: a long log stays cheap to draw and to scroll.

import { useVirtualizer, type Virtualizer } from "@tanstack/react-virtual";
import { memo, useCallback, useEffect, useLayoutEffect, useRef, type RefObject } from "react";
import { cn } from "../../lib/cn";
import { stripTerminalCodes } from "../../lib/format";
import { timeOfDay, type DisplayLine } from "./logModel";

const STREAM_CLASS: Record<string, string> = {
  stderr: "text-danger",
  system: "text-log-system",
};

/**
 * A row's height: what the resize observer reports, else what was learned before, else one line.
 * The observer reports an element whose size changed; a line written into an element of the same
 * size is measured once after the commit (see `useMeasureNewLines`).
 */
function rowSize(element: Element, entry: ResizeObserverEntry | undefined, instance: Virtualizer<HTMLDivElement, Element>): number {
  const box = entry?.borderBoxSize?.[0];
  if (box) return Math.round(box.blockSize);
  const index = Number((element as HTMLElement).dataset.index);
  return instance.itemSizeCache.get(instance.options.getItemKey(index)) ?? instance.options.estimateSize(index);
}

// Rows are keyed by their place in the view, not by their line: a batch that scrolls the view
// by many lines writes new text into the same elements instead of replacing every one of them.
const LogRow = memo(function LogRow({
  line,
  index,
  start,
  measureRef,
}: {
  line: DisplayLine;
  index: number;
  start: number;
  measureRef(element: Element | null): void;
}) {
  return (
    <div
      data-index={index}
      ref={measureRef}
      data-log-line=""
      className="absolute left-0 top-0 w-full whitespace-pre-wrap break-words"
      style={{ transform: `translateY(${start}px)` }}
    >
      <span className="text-log-timestamp">{timeOfDay(line.timestamp)} </span>
      <span className={STREAM_CLASS[line.stream] ?? "text-log-stdout"}>{stripTerminalCodes(line.text)}</span>
    </div>
  );
});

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
    overscan: 4,
    measureElement: rowSize,
    // Scroll-driven renders wait for React's own batching instead of forcing a synchronous one.
    useFlushSync: false,
  });

  const rows = useRef<HTMLDivElement>(null);
  useMeasureNewLines(rows, virtualizer, lines);

  useEffect(() => {
    const element = scroller.current;
    if (!element || lines.length === 0) return;
    const frame = requestAnimationFrame(() => {
      element.scrollTo({ top: element.scrollHeight, behavior: "smooth" });
    });
    return () => cancelAnimationFrame(frame);
  }, [lines, followKey]);

  const items = virtualizer.getVirtualItems();
  const first = items[0]?.index ?? 0;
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
        <div ref={rows} className="relative w-full" style={{ height: virtualizer.getTotalSize() }}>
          {items.map((item) => (
            <LogRow key={item.index - first} line={lines[item.index]} index={item.index} start={item.start} measureRef={virtualizer.measureElement} />
          ))}
        </div>
      )}
    </div>
  );
}

/** Sizes learned for lines the list no longer holds are dropped once there are this many. */
const SIZE_CACHE_LIMIT = 10_000;

/**
 * Measures each line the first time the view shows it, all reads first and then the updates, and
 * keeps the learned sizes to the lines the list still holds: a flood never stops cutting old ones.
 */
function useMeasureNewLines(rows: RefObject<HTMLDivElement | null>, virtualizer: Virtualizer<HTMLDivElement, Element>, lines: readonly DisplayLine[]) {
  const measured = useRef(new WeakSet<DisplayLine>());
  useLayoutEffect(() => {
    const container = rows.current;
    if (!container) return;
    const found: Array<[index: number, size: number]> = [];
    for (const element of container.children) {
      const index = Number((element as HTMLElement).dataset.index);
      const line = lines[index];
      if (!line || measured.current.has(line)) continue;
      measured.current.add(line);
      found.push([index, Math.round(element.getBoundingClientRect().height)]);
    }
    for (const [index, size] of found) virtualizer.resizeItem(index, size);
    const sizes = virtualizer.itemSizeCache;
    if (sizes.size > SIZE_CACHE_LIMIT) {
      const held = new Set(lines.map((line) => line.id));
      for (const key of sizes.keys()) if (!held.has(String(key))) sizes.delete(key);
    }
  });
}
