import { Loader2 } from "lucide-react";
import { cn } from "../../lib/cn";
import { useClearCache } from "./ClearCacheProvider";
import { progressBarPercent, progressMessage } from "./clearProgress";

/** Under the popover's header while a cache clearing is reported. */
export function ClearProgressStrip() {
  const { progress } = useClearCache();
  if (!progress) return null;
  const tone = progress.phase === "clearing" ? "text-warning" : progress.phase === "done" ? "text-success" : "text-danger";
  return (
    <div className="shrink-0" data-testid="clear-progress" data-phase={progress.phase}>
      {progress.phase === "clearing" ? (
        <div className="h-0.5 bg-warning/20">
          <div className="h-full bg-warning transition-[width]" style={{ width: `${progressBarPercent(progress)}%` }} />
        </div>
      ) : null}
      <p className={cn("flex items-center gap-1.5 truncate px-3 py-1 text-xs", tone)}>
        {progress.phase === "clearing" ? <Loader2 size={12} className="shrink-0 animate-spin" aria-hidden /> : null}
        <span className="truncate">{progressMessage(progress)}</span>
      </p>
    </div>
  );
}
