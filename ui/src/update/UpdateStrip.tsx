import { RefreshCw } from "lucide-react";
import { FILLED } from "../components/Button";
import { cn } from "../lib/cn";
import { useUpdateState } from "./UpdateProvider";

/** The popover's line about a self-update; empty while nothing is happening. */
export function UpdateStrip() {
  const update = useUpdateState();
  if (update.phase === "idle") return null;
  // WebKitGTK hands assistive technology neither the text nor the children of a status region,
  // nor plain text at all; a status's name is what a screen reader can read there.
  if (update.phase === "ready" && update.version) {
    const ready = `v${update.version} ready`;
    return (
      <div className="flex items-center justify-between gap-2 rounded-lg bg-accent/10 px-3 py-2 text-xs text-text-primary">
        <span role="status" aria-label={ready}>
          {ready}
        </span>
        <button
          type="button"
          className={cn("rounded-md px-2 py-1 font-medium", FILLED.accent)}
          onClick={update.restartToUpdate}
        >
          Restart to update
        </button>
      </div>
    );
  }
  const text = update.progressLabel ?? (update.phase === "checking" ? "Checking for updates…" : "Updating…");
  return (
    <div
      className="flex items-center gap-2 rounded-lg px-3 py-2 text-xs text-text-muted"
      role="status"
      aria-label={text}
    >
      <RefreshCw className="size-3.5 animate-spin" aria-hidden />
      <span>{text}</span>
    </div>
  );
}
