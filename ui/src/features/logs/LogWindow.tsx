// The `log` window: one process's log, chosen by the backend's "open-log" event.

import { useEffect, useRef, useState } from "react";
import { backendBridge } from "../../api/backendBridge";
import { currentWindow, writeClipboardText } from "../../shell/shell";
import { WindowHeader } from "../../views/WindowHeader";
import { LogLines } from "./LogLines";
import { subscribeAll, useLogLines } from "./useLogLines";

export function LogWindow() {
  const [target, setTarget] = useState({ appId: "", mode: "dev" });
  const { lines, reload } = useLogLines(target.appId || null, target.mode, false);
  const current = useRef(target);
  current.current = target;
  const reloadRef = useRef(reload);
  reloadRef.current = reload;

  useEffect(
    () =>
      subscribeAll([
        [
          "open-log",
          (payload) => {
            const p = (payload ?? {}) as { appId?: unknown; mode?: unknown };
            const appId = typeof p.appId === "string" ? p.appId : "";
            const mode = typeof p.mode === "string" ? p.mode : "dev";
            // The same log again still asks the store afresh.
            if (appId === current.current.appId && mode === current.current.mode) reloadRef.current();
            else setTarget({ appId, mode });
          },
        ],
      ]),
    [],
  );

  const copyReport = async () => {
    if (!target.appId) return;
    try {
      await writeClipboardText(await backendBridge.copyLogsReport(target.appId, target.mode));
    } catch {
      // Nothing to show: the window has no status line.
    }
  };

  return (
    <div className="flex h-full flex-col">
      <WindowHeader title={`Log — ${target.appId || "…"} (${target.mode})`} className="font-mono">
        <button
          type="button"
          onClick={() => void copyReport()}
          className="h-7 rounded-md border border-border px-2.5 font-sans text-xs font-medium hover:bg-surface-strong"
        >
          Copy report
        </button>
        <button
          type="button"
          onClick={() => void currentWindow.hide().catch(() => {})}
          className="h-7 rounded-md border border-border px-2.5 font-sans text-xs font-medium hover:bg-surface-strong"
        >
          Close
        </button>
      </WindowHeader>
      <LogLines lines={lines} fontSize={12} />
    </div>
  );
}
