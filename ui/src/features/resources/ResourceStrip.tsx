import { useEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import type { AppEntry, SystemSummary } from "../../api/types";
import { usePopupPosition, type Point } from "../../lib/popupPlacement";
import { useClearCache } from "./ClearCacheProvider";
import { buildMetricCards, sampledValues, type Metric } from "./metricCards";
import { MetricCard } from "./MetricCard";
import { ResourceWarningBanner } from "./ResourceWarningBanner";
import { useHistory } from "./useHistory";

export interface ResourceStripProps {
  summary: SystemSummary;
  apps: readonly AppEntry[];
  /** The list's metric filter and sort; clicking the selected card again clears it. */
  metric: Metric | null;
  onMetricChange(metric: Metric | null): void;
  onRefresh?(): void;
}

export function ResourceStrip({ summary, apps, metric, onMetricChange, onRefresh }: ResourceStripProps) {
  const values = sampledValues(summary);
  const histories = {
    running: useHistory(values.running),
    cpu: useHistory(values.cpu),
    mem: useHistory(values.mem),
    cache: useHistory(values.cache),
  };
  const cards = buildMetricCards(summary, histories);
  const { requestClearAllCache, progress, clearingAll } = useClearCache();
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const menuRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!menu) return;
    const onDown = (event: MouseEvent) => {
      if (!menuRef.current?.contains(event.target as Node)) setMenu(null);
    };
    const onKey = (event: KeyboardEvent) => event.key === "Escape" && setMenu(null);
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [menu]);

  const clearing = clearingAll || progress?.phase === "clearing";
  const clearAllDisabled = apps.length === 0 || !summary.cacheSizeReady || clearing;

  return (
    <div className="flex shrink-0 flex-col gap-2" data-testid="resource-strip">
      {summary.resourceWarning ? <ResourceWarningBanner warning={summary.resourceWarning} onStopped={onRefresh} /> : null}
      {/* The cards' least height is the row's, not each card's own: with its own, the web engine
          keeps a stretched card as tall as its first layout made it (in the hidden window, where
          the figures wrap) until its text changes, and the list below moved up at the first start. */}
      <div className="grid auto-rows-[minmax(54px,auto)] grid-cols-4 gap-2">
        {cards.map((card) => (
          <MetricCard
            key={card.metric}
            card={card}
            selected={metric === card.metric}
            onToggle={() => onMetricChange(metric === card.metric ? null : card.metric)}
            onContextMenu={
              card.metric === "cache"
                ? (event) => {
                    event.preventDefault();
                    setMenu({ x: event.clientX, y: event.clientY });
                  }
                : undefined
            }
          />
        ))}
      </div>
      {menu ? (
        <CacheMenu at={menu} menuRef={menuRef}>
          <button
            type="button"
            role="menuitem"
            disabled={clearAllDisabled}
            className="w-full rounded-md px-2 py-1.5 text-left hover:bg-surface disabled:opacity-50"
            onClick={() => {
              setMenu(null);
              requestClearAllCache(apps, summary.cacheSizeReady ? summary.totalCacheBytes : null);
            }}
          >
            Clear all cache
          </button>
        </CacheMenu>
      ) : null}
    </div>
  );
}

/** The Cache card's menu, opened at the pointer and kept inside the window. */
function CacheMenu({ at, menuRef, children }: { at: Point; menuRef: RefObject<HTMLDivElement | null>; children: ReactNode }) {
  const position = usePopupPosition(menuRef, at);
  return (
    <div
      ref={menuRef}
      role="menu"
      aria-label="Cache"
      className="fixed z-50 min-w-[168px] rounded-lg border border-border bg-surface-strong p-1 text-sm shadow-lg"
      style={{ left: position.x, top: position.y }}
    >
      {children}
    </div>
  );
}
