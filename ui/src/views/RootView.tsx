import type { ComponentType } from "react";
import { PopoverView } from "../features/popover/PopoverView";

/** What a window renders; `onFirstState` means something only to the popover. */
export type RootViewComponent = ComponentType<{ onFirstState?: () => void }>;

/**
 * The view of a window label; anything unknown or unreadable is the popover. The popover's view
 * is part of the page's own script, so it is there at once; each other window's view is a script
 * of its own, fetched and run only when that window's page starts, so the popover's page never
 * parses them.
 */
export function loadRootView(label: string | null): RootViewComponent | Promise<RootViewComponent> {
  switch (label) {
    case "log":
      return import("./LogWindow").then((module) => module.LogWindow);
    case "settings":
      return import("./SettingsWindow").then((module) => module.SettingsWindow);
    case "ports":
      return import("./PortsWindow").then((module) => module.PortsWindow);
    default:
      return PopoverView;
  }
}
