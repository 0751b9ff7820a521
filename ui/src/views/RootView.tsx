import { LogWindow } from "./LogWindow";
import { PopoverView } from "../features/popover/PopoverView";
import { PortsWindow } from "./PortsWindow";
import { SettingsWindow } from "./SettingsWindow";

/**
 * One view per window label; anything unknown or unreadable is the popover. `onShown` is called
 * once the popover shows its first state (not for the other views).
 */
export function RootView({ label, onShown }: { label: string | null; onShown?: () => void }) {
  switch (label) {
    case "log":
      return <LogWindow />;
    case "settings":
      return <SettingsWindow />;
    case "ports":
      return <PortsWindow />;
    default:
      return <PopoverView onShown={onShown} />;
  }
}
