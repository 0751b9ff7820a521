// Dialogs whose code is fetched at their first opening, not with the page: most launches open
// none of them, and their scripts (with the dialog library only they use) would otherwise be
// parsed and held by every popover from the start. The shell serves them from memory; the first
// opening waits a few frames while the dialog's scripts are fetched and run.

import { Suspense, useState, type ReactNode } from "react";

/**
 * Renders `children` from the first time `open` is true on; until then nothing, so a lazily
 * loaded dialog's script is not fetched before it is wanted. After that it stays rendered, closed
 * or open, as an eager dialog would, and closes with its own animation.
 */
export function OnceOpened({ open, children }: { open: boolean; children: ReactNode }) {
  const [opened, setOpened] = useState(open);
  if (open && !opened) setOpened(true);
  return opened || open ? <Suspense fallback={null}>{children}</Suspense> : null;
}
