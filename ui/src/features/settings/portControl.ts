// Whether the settings window lets the user type a port, and what it says when it does not.

import type { AppEntry, PortControlInfo } from "../../api/types";

export const NATIVE_PORT_HINT = "Uses the original project port. Turn Auto on in Port settings to change it.";
export const CANNOT_APPLY_HINT = "The launcher cannot change this project's port.";

export function isPortLocked(app: Pick<AppEntry, "autoPort"> | null, control: PortControlInfo | null): boolean {
  if (!app) return false;
  return app.autoPort === false || control?.canApply === false;
}

export function portHint(control: PortControlInfo | null): string {
  if (control?.canApply === false) return control.reason || CANNOT_APPLY_HINT;
  return NATIVE_PORT_HINT;
}
