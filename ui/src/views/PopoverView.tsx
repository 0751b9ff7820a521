import { usePopoverBackend } from "../lib/usePopoverBackend";
import { UpdateStrip } from "../update/UpdateStrip";
import { WindowHeader } from "./WindowHeader";

/** The popover window: app list, resource strip and log panel live here. */
export function PopoverView() {
  const backend = usePopoverBackend();
  if (!backend.config || !backend.summary) {
    return <div className="flex h-full items-center justify-center text-sm text-text-muted">Loading…</div>;
  }
  return (
    <div className="flex h-full flex-col">
      <WindowHeader title="Orvel Launcher" />
      <main className="flex min-h-0 flex-1 flex-col gap-3 p-3">
        <UpdateStrip />
      </main>
    </div>
  );
}
