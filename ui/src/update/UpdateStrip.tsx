import { RefreshCw } from "lucide-react";
import { useUpdateState } from "./UpdateProvider";

/** The popover's line about a self-update; empty while nothing is happening. */
export function UpdateStrip() {
  const update = useUpdateState();
  if (update.phase === "idle") return null;
  if (update.phase === "ready" && update.version) {
    return (
      <div className="flex items-center justify-between gap-2 rounded-lg bg-accent/10 px-3 py-2 text-xs text-text-primary">
        <span>v{update.version} ready</span>
        <button
          type="button"
          className="rounded-md bg-accent px-2 py-1 font-medium text-white hover:opacity-90"
          onClick={update.restartToUpdate}
        >
          Restart to update
        </button>
      </div>
    );
  }
  const text = update.progressLabel ?? (update.phase === "checking" ? "Checking for updates…" : "Updating…");
  return (
    <div className="flex items-center gap-2 rounded-lg px-3 py-2 text-xs text-text-muted" role="status">
      <RefreshCw className="size-3.5 animate-spin" aria-hidden />
      <span>{text}</span>
    </div>
  );
}
