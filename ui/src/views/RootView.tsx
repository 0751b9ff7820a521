import { LogWindow } from "./LogWindow";
import { PopoverView } from "../features/popover/PopoverView";
import { PortsWindow } from "./PortsWindow";
import { SettingsWindow } from "./SettingsWindow";

/**
 * One view per window label; anything unknown or unreadable is the popover. `onFirstState` is
 * called when the popover has the backend's first state, just before it renders it (not for the
 * other views).
 */
export function RootView({ label, onFirstState }: { label: string | null; onFirstState?: () => void }) {
  switch (label) {
    case "log":
      return <LogWindow />;
    case "settings":
      return <SettingsWindow />;
    case "ports":
      return <PortsWindow />;
    default:
      return <PopoverView onFirstState={onFirstState} />;
  }
}
