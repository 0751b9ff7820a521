import { WindowHeader } from "./WindowHeader";

/** The `ports` window: the port manager. */
export function PortsWindow() {
  return (
    <div className="flex h-full flex-col">
      <WindowHeader title="Auto port allocation" className="pl-20" />
    </div>
  );
}
