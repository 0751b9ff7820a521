// Backend events that steer the popover's log panel from outside: a build opens its prod tab, a
// custom command opens (or re-arms) its own tab, and its end marks the tab.

import type { Dispatch, SetStateAction } from "react";
import { onBuildStarted, onCustomFinished, onCustomStarted, type LogPanelState } from "./logModel";
import { subscribeAll } from "./useLogLines";

type Payload = { appId?: unknown; customId?: unknown; command?: unknown; exitCode?: unknown } | null | undefined;

export function subscribePanelEvents(setState: Dispatch<SetStateAction<LogPanelState | null>>): () => void {
  return subscribeAll([
    [
      "build-started",
      (payload) => {
        const appId = (payload as Payload)?.appId;
        if (typeof appId === "string") setState((s) => onBuildStarted(s, appId));
      },
    ],
    [
      "custom-command-started",
      (payload) => {
        const { appId, customId, command } = (payload ?? {}) as NonNullable<Payload>;
        if (typeof appId !== "string" || typeof customId !== "string") return;
        setState((s) => onCustomStarted(s, appId, customId, typeof command === "string" ? command : null));
      },
    ],
    [
      "custom-command-finished",
      (payload) => {
        const { appId, customId, exitCode } = (payload ?? {}) as NonNullable<Payload>;
        if (typeof appId !== "string" || typeof customId !== "string") return;
        setState((s) => onCustomFinished(s, appId, customId, typeof exitCode === "number" ? exitCode : null));
      },
    ],
  ]);
}
