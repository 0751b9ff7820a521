import type { ReactNode } from "react";
import { cn } from "../lib/cn";

/**
 * A header that doubles as the window's drag region. Linux windows keep their buttons in the
 * title bar the window manager draws, so the title starts at the header's own padding.
 */
export function WindowHeader({ title, children, className }: { title: ReactNode; children?: ReactNode; className?: string }) {
  return (
    <header
      data-drag-region
      className={cn("flex h-11 shrink-0 select-none items-center gap-2 border-b border-border px-4", className)}
    >
      <h1 className="min-w-0 flex-1 truncate text-sm font-semibold">{title}</h1>
      {children}
    </header>
  );
}
