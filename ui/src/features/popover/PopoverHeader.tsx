// The popover's fixed controls: the title bar and the search row above the list. Each is its own
// memoised component, so a refresh of the backend state (every 2 s while shown) renders neither.

import { LayoutGrid, List, Plus, Search, X } from "lucide-react";
import { memo } from "react";
import { backendBridge } from "../../api/backendBridge";
import type { LauncherConfig } from "../../api/types";
import { FILLED } from "../../components/Button";
import { cn } from "../../lib/cn";
import logoUrl from "../../../../app/icons/32x32.png";
import { PopoverToolbarMenu } from "./PopoverToolbarMenu";

const VIEW_MODES = [
  ["list", "List view", List],
  ["icons", "Icon view", LayoutGrid],
] as const;

export interface PopoverHeaderProps {
  viewMode: "list" | "icons";
  showGroup: boolean;
  /** Takes the configuration a changing command answers. */
  keep(call: Promise<LauncherConfig>): void;
  onScanFolder(): void;
  onSetupCursor(): void;
}

export const PopoverHeader = memo(function PopoverHeader({ viewMode, showGroup, keep, onScanFolder, onSetupCursor }: PopoverHeaderProps) {
  return (
    <header data-drag-region className="flex h-11 shrink-0 select-none items-center gap-2 border-b border-border px-3">
      <img src={logoUrl} alt="" width={20} height={20} draggable={false} className="size-5 rounded-md" />
      <h1 className="min-w-0 flex-1 truncate text-sm font-semibold">Orvel Launcher</h1>
      <div role="group" aria-label="View mode" className="flex rounded-md bg-surface p-0.5">
        {VIEW_MODES.map(([mode, label, Icon]) => (
          <button
            key={mode}
            type="button"
            aria-label={label}
            title={label}
            aria-pressed={viewMode === mode}
            onClick={() => keep(backendBridge.saveViewMode(mode))}
            className={cn("rounded p-1", viewMode === mode ? "bg-surface-strong text-text-primary shadow-sm" : "text-text-muted hover:text-text-primary")}
          >
            <Icon className="size-3.5" aria-hidden />
          </button>
        ))}
      </div>
      <PopoverToolbarMenu
        showGroup={showGroup}
        onScanFolder={onScanFolder}
        onToggleShowGroup={() => keep(backendBridge.saveShowGroup(!showGroup))}
        onPortAllocation={() => void backendBridge.showPortsWindow().catch(() => {})}
        onSetupCursor={onSetupCursor}
      />
      <button
        type="button"
        aria-label="Close"
        onClick={() => void backendBridge.hidePopover().catch(() => {})}
        className="rounded-md p-1.5 text-text-muted hover:bg-surface hover:text-text-primary"
      >
        <X className="size-4" aria-hidden />
      </button>
    </header>
  );
});

export interface SearchRowProps {
  search: string;
  onSearch(text: string): void;
  /** With no apps there is nothing to search: only the button shows. */
  noApps: boolean;
  onAddApp(): void;
}

export const SearchRow = memo(function SearchRow({ search, onSearch, noApps, onAddApp }: SearchRowProps) {
  return (
    <div className="flex items-center gap-2">
      {!noApps && (
        <label className="relative flex min-w-0 flex-1 items-center">
          <Search className="pointer-events-none absolute left-2 size-3.5 text-text-faint" aria-hidden />
          <input
            type="search"
            placeholder="Search apps…"
            spellCheck={false}
            autoCorrect="off"
            autoComplete="off"
            autoCapitalize="off"
            value={search}
            onChange={(event) => onSearch(event.target.value)}
            className="h-8 w-full rounded-lg border border-border bg-surface pl-7 pr-7 text-[13px] outline-none focus:border-accent [&::-webkit-search-cancel-button]:hidden"
          />
          {search !== "" && (
            <button type="button" aria-label="Clear search" onClick={() => onSearch("")} className="absolute right-1.5 rounded p-0.5 text-text-faint hover:text-text-primary">
              <X className="size-3.5" aria-hidden />
            </button>
          )}
        </label>
      )}
      <button
        type="button"
        onClick={onAddApp}
        className={cn("inline-flex h-8 shrink-0 items-center gap-1 rounded-lg px-3 text-xs font-medium", FILLED.accent, noApps && "ml-auto")}
      >
        <Plus className="size-3.5" aria-hidden />
        Add app
      </button>
    </div>
  );
});
