import { AlertTriangle } from "lucide-react";
import { useState } from "react";
import { backendBridge } from "../../api/backendBridge";
import type { ResourceWarning } from "../../api/types";
import { Button } from "../../components/Button";

export function ResourceWarningBanner({ warning, onStopped }: { warning: ResourceWarning; onStopped?(): void }) {
  const [stopping, setStopping] = useState(false);
  const canStop = Boolean(warning.appId && warning.mode) && (warning.kind === "cpu" || warning.kind === "both");
  const stop = async () => {
    setStopping(true);
    try {
      await backendBridge.processStop(warning.appId!, warning.mode!);
      onStopped?.();
    } catch {
      // The backend's state shows what happened to the process.
    } finally {
      setStopping(false);
    }
  };
  return (
    <div role="alert" className="flex items-center gap-2 rounded-lg border border-danger/40 bg-danger/10 px-2.5 py-1.5 text-xs text-danger">
      <AlertTriangle size={14} className="shrink-0" aria-hidden />
      <span className="min-w-0 flex-1">{warning.message}</span>
      {canStop ? (
        <Button size="sm" variant="destructive" className="h-6 px-2" disabled={stopping} onClick={() => void stop()}>
          {stopping ? "Stopping…" : "Stop"}
        </Button>
      ) : null}
    </div>
  );
}
