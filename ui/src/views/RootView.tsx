import { LogWindow } from "./LogWindow";
import { PopoverView } from "../features/popover/PopoverView";
import { PortsWindow } from "./PortsWindow";
import { SettingsWindow } from "./SettingsWindow";

/** One view per window label; anything unknown or unreadable is the popover. */
export function RootView({ label }: { label: string | null }) {
  switch (label) {
    case "log":
      return <LogWindow />;
    case "settings":
      return <SettingsWindow />;
    case "ports":
      return <PortsWindow />;
    default:
      return <PopoverView />;
  }
}
