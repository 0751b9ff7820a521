import { AlertTriangle } from "lucide-react";
import type { MouseEvent } from "react";
import { cn } from "../../lib/cn";
import type { MetricCardModel } from "./metricCards";
import { Sparkline } from "./Sparkline";

export interface MetricCardProps {
  card: MetricCardModel;
  selected: boolean;
  onToggle(): void;
  onContextMenu?(event: MouseEvent<HTMLButtonElement>): void;
}

export function MetricCard({ card, selected, onToggle, onContextMenu }: MetricCardProps) {
  return (
    <button
      type="button"
      aria-pressed={selected}
      data-metric={card.metric}
      onClick={onToggle}
      onContextMenu={onContextMenu}
      className={cn(
        "relative overflow-hidden rounded-lg border border-border bg-surface px-2 py-1.5 text-left outline-none focus-visible:ring-2 focus-visible:ring-accent/40",
        card.warning && "ring-2 ring-danger",
      )}
      style={selected ? { color: card.stroke } : undefined}
    >
      <Sparkline samples={card.history} max={card.chartMax} stroke={card.stroke} fill={card.fill} />
      <span className="relative flex items-center gap-1 text-[10px] font-medium uppercase tracking-wide text-inherit opacity-80">
        {card.label}
        {card.warning ? <AlertTriangle size={10} className="text-danger" aria-label="Warning" /> : null}
      </span>
      <span className={cn("relative block text-[13px] font-semibold tabular-nums", card.warning && "text-danger")}>{card.value}</span>
    </button>
  );
}
