// Only the lines in view are in the document: a long log stays cheap to draw and to scroll.

import { useVirtualizer, type Virtualizer } from "@tanstack/react-virtual";
import { memo, useCallback, useEffect, useLayoutEffect, useRef, type RefObject } from "react";
import { cn } from "../../lib/cn";
import { stripTerminalCodes } from "../../lib/format";
import { observedSize } from "../../lib/virtualSize";
import { fitsOneRow, TIME_COLUMNS, timeOfDay, type DisplayLine } from "./logModel";

const STREAM_CLASS: Record<string, string> = {
  stderr: "text-danger",
  system: "text-log-system",
};

// Rows are keyed by their line: as the view glides to the end, the rows still in view keep their
// element and its laid-out text, and only the lines coming into view are rendered and shaped.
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

/** The list's padding left and right (px-3). */
const LIST_PADDING_PX = 24;
/** Without scroll events for this long a smooth scroll has ended. */
const GLIDE_QUIET_MS = 200;
/** A monospace character's advance, in ems, near enough for a guess. */
const MONO_ADVANCE_EM = 0.6;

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
  // A line's height before it is shown: its text wrapped at the list's width in characters. Close
  // guesses keep the end of the list from moving far once the lines are measured.
  const columns = useRef(0);
  const estimateSize = useCallback(
    (index: number) => {
      const text = linesRef.current[index]?.text;
      if (!text || columns.current === 0) return rowHeight;
      return rowHeight * Math.max(1, Math.ceil((TIME_COLUMNS + text.length) / columns.current));
    },
    [rowHeight],
  );
  const getScrollElement = useCallback(() => scroller.current, []);
  const virtualizer = useVirtualizer({
    count: lines.length,
    getScrollElement,
    estimateSize,
    getItemKey,
    overscan: 4,
    // A line written into an element of the same size is measured once after the commit (see
    // `useMeasureNewLines`).
    measureElement: observedSize,
    // Scroll-driven renders wait for React's own batching instead of forcing a synchronous one.
    useFlushSync: false,
  });

  const width = virtualizer.scrollRect?.width ?? 0;
  columns.current = width > LIST_PADDING_PX ? Math.max(1, Math.floor((width - LIST_PADDING_PX) / (fontSize * MONO_ADVANCE_EM))) : 0;

  const rows = useRef<HTMLDivElement>(null);
  useMeasureNewLines(rows, virtualizer, lines, columns);

  // Lines below the view are sized once they are shown, so the end moves on after a scroll to it
  // has begun: until the user scrolls themselves, a change of the total follows the end too. A
  // smooth scroll restarted on every batch would start slow every frame and crawl behind a busy
  // log, so a new one starts only once the running one has ended.
  const following = useRef(false);
  const gliding = useRef(false);
  const glideTimer = useRef<number | undefined>(undefined);
  // The list keeps the lines in view steady when lines above them are sized; while it follows
  // the end that would cut the scroll to the end short, and the end is where the view goes anyway.
  virtualizer.shouldAdjustScrollPositionOnItemSizeChange = (item, _delta, instance) =>
    !following.current && item.start < (instance.scrollOffset ?? 0);
  const totalSize = virtualizer.getTotalSize();

  const glideToEnd = useCallback(() => {
    const element = scroller.current;
    if (!element || !following.current) return;
    if (element.scrollTop + element.clientHeight >= element.scrollHeight - 1) return;
    gliding.current = true;
    element.scrollTo({ top: element.scrollHeight, behavior: "smooth" });
    endGlideSoon();
  }, []);
  // The glide has ended at "scrollend", or where that event is missing, once scrolling stops.
  const endGlide = useCallback(() => {
    window.clearTimeout(glideTimer.current);
    if (!gliding.current) return;
    gliding.current = false;
    glideToEnd();
  }, [glideToEnd]);
  const endGlideSoon = () => {
    window.clearTimeout(glideTimer.current);
    glideTimer.current = window.setTimeout(endGlide, GLIDE_QUIET_MS);
  };
  useEffect(() => () => window.clearTimeout(glideTimer.current), []);

  useEffect(() => {
    following.current = true;
  }, [lines, followKey]);
  useEffect(() => {
    if (lines.length === 0 || !following.current || gliding.current) return;
    const frame = requestAnimationFrame(glideToEnd);
    return () => cancelAnimationFrame(frame);
  }, [lines, followKey, totalSize, glideToEnd]);
  const userScrolls = () => {
    following.current = false;
    gliding.current = false;
  };

  const items = virtualizer.getVirtualItems();
  return (
    <div
      ref={scroller}
      data-testid="log-lines"
      data-line-count={lines.length}
      onWheel={userScrolls}
      onPointerDown={userScrolls}
      onTouchStart={userScrolls}
      onKeyDown={userScrolls}
      onScroll={() => gliding.current && endGlideSoon()}
      onScrollEnd={endGlide}
      className={cn("min-h-0 flex-1 overflow-y-auto bg-log-bg px-3 py-2 font-mono", className)}
      // Size containment keeps each batch's layout inside the list.
      style={{ fontSize, lineHeight: `${rowHeight}px`, contain: "strict" }}
    >
      {lines.length === 0 ? (
        emptyText ? <div className="py-6 text-center text-text-faint">{emptyText}</div> : null
      ) : (
        <div ref={rows} className="relative w-full" style={{ height: totalSize }}>
          {items.map((item) => (
            <LogRow key={item.key} line={lines[item.index]} index={item.index} start={item.start} measureRef={virtualizer.measureElement} />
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
function useMeasureNewLines(
  rows: RefObject<HTMLDivElement | null>,
  virtualizer: Virtualizer<HTMLDivElement, Element>,
  lines: readonly DisplayLine[],
  columns: RefObject<number>,
) {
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
      // A plain line well short of the width takes one row, as guessed: reading its height would
      // only force a layout in the middle of the batch. An element whose height does change (a
      // long line before) is reported by the resize observer.
      if (fitsOneRow(line.text, columns.current)) continue;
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

