import { WindowHeader } from "./WindowHeader";

/** The `log` window: one process's log lines. */
export function LogWindow() {
  return (
    <div className="flex h-full flex-col">
      <WindowHeader title="Process Log" className="font-mono" />
    </div>
  );
}
