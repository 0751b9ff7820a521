import {
  ClipboardCopy,
  ExternalLink,
  FolderInput,
  Hammer,
  ListPlus,
  Play,
  RotateCw,
  ScrollText,
  Settings,
  Sparkles,
  Square,
  Terminal,
  Trash2,
  Wrench,
  type LucideIcon,
} from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { backendBridge } from "../../api/backendBridge";
import type { AppEntry, Mode } from "../../api/types";
import { Switch } from "../../components/Switch";
import { cn } from "../../lib/cn";
import { formatBytes } from "../../lib/format";
import { errorText, listen, opener, writeClipboardText } from "../../shell/shell";
import { useMenuKeyboard } from "../../lib/menuKeyboard";
import { usePopupPosition } from "../../lib/popupPlacement";
import { clampMenuPosition, type Point } from "./menuPlacement";

/** A group the app can be moved into (the list's group targets). */
export interface MenuGroupTarget {
  key: string;
  groupLabel: string;
}

/** What a tile adds to the menu: its quick actions. */
export interface TileQuickActions {
  modes: Mode[];
  onModeChange(mode: Mode): void;
  url: string | null;
  canBuild: boolean;
  building: boolean;
  /** Settles when the backend has answered, so a refusal can be shown in the menu. */
  onBuild(): Promise<unknown>;
  canStartStop: boolean;
  active: boolean;
  busy: boolean;
  onStartStop(): Promise<unknown>;
}

export interface AppActionsMenuProps<Target extends MenuGroupTarget = MenuGroupTarget> {
  app: AppEntry;
  mode: Mode;
  /** Where it was asked to open; it is kept inside the window. */
  at: Point;
  snapshotHasError: boolean;
  /** "Fix with Cursor" needs an editor API key. */
  apiKeySet: boolean;
  runningCustomIds: ReadonlySet<string>;
  groupTargets?: readonly Target[];
  currentGroupKey?: string | null;
  tile?: TileQuickActions;
  onRefresh(): void;
  onClose(): void;
  onShowLog(mode: Mode): void;
  onDelete?(): void;
  onMoveToGroup?(target: Target | null): void;
  onManageCustomCommands(): void;
  onCustomCommand(): void;
  onClearCache(app: AppEntry, mode: Mode): void;
}

interface ItemProps {
  icon?: LucideIcon;
  tone?: "warn" | "danger";
  disabled?: boolean;
  title?: string;
  onSelect(): void;
  children: ReactNode;
}

function Item({ icon: Icon, tone, disabled, title, onSelect, children }: ItemProps) {
  return (
    <button
      type="button"
      role="menuitem"
      disabled={disabled}
      title={title}
      onClick={onSelect}
      className={cn(
        "flex w-full items-center gap-2 rounded-md px-2 py-1 text-left text-[13px] hover:bg-surface focus-visible:bg-surface focus-visible:outline-none disabled:pointer-events-none disabled:opacity-50",
        tone === "warn" && "text-warning",
        tone === "danger" && "text-danger",
      )}
    >
      {Icon ? <Icon size={14} className="shrink-0" aria-hidden /> : null}
      <span className="min-w-0 flex-1 truncate">{children}</span>
    </button>
  );
}

const Divider = () => <div role="separator" className="my-1 h-px bg-border" />;

export function AppActionsMenu<Target extends MenuGroupTarget>(props: AppActionsMenuProps<Target>) {
  const { app, mode, tile, onClose, onRefresh } = props;
  const ref = useRef<HTMLDivElement>(null);
  const [cacheBytes, setCacheBytes] = useState<number | null>(null);
  const [groupsOpen, setGroupsOpen] = useState(false);
  /** The last failed item's text; the menu stays open to show it where the user chose the item. */
  const [failure, setFailure] = useState<string | null>(null);
  // The budget places the menu before layout; its real size (its minimum is 188 px, and it may be
  // taller) then pulls it back inside the window.
  const budgeted = clampMenuPosition(props.at, { width: window.innerWidth, height: window.innerHeight });
  const position = usePopupPosition(ref, budgeted, [app.id, Boolean(tile), props.snapshotHasError, (app.customCommands ?? []).length, failure]);

  // The size of what "Clear cache" would remove, kept fresh while the menu is open.
  useEffect(() => {
    let alive = true;
    const read = () =>
      backendBridge.getProjectCacheSize(app.id, mode).then(
        (bytes) => alive && setCacheBytes(bytes ?? null),
        () => alive && setCacheBytes(null),
      );
    void read();
    let stop: (() => void) | null = null;
    void listen("cache-size-updated", () => void read()).then((unlisten) => (alive ? (stop = unlisten) : unlisten()));
    return () => {
      alive = false;
      stop?.();
    };
  }, [app.id, mode]);

  useEffect(() => {
    const onDown = (event: MouseEvent) => {
      if (!ref.current?.contains(event.target as Node)) onClose();
    };
    document.addEventListener("mousedown", onDown, true);
    return () => document.removeEventListener("mousedown", onDown, true);
  }, [onClose]);
  useMenuKeyboard(ref, true, onClose);

  /** Waits for the command, then closes (refreshing first when asked); a failure keeps the menu open with its text. */
  const awaiting = (command: () => Promise<unknown>, refresh: boolean) => async () => {
    setFailure(null);
    try {
      await command();
    } catch (error) {
      setFailure(errorText(error));
      return;
    }
    if (refresh) onRefresh();
    onClose();
  };
  const thenRefresh = (command: () => Promise<unknown>) => awaiting(command, true);
  const closing = (action: () => void) => () => {
    onClose();
    action();
  };

  const modeEnabled = mode === "dev" ? app.devEnabled !== false : app.startEnabled !== false;
  const autostart = mode === "dev" ? app.autoStartDev : app.autoStartProd;
  const custom = app.customCommands ?? [];
  const targets = props.groupTargets ?? [];
  const showModeRow = Boolean(tile && tile.modes.length > 0);
  const tileBuild = Boolean(tile?.canBuild) && mode === "prod";

  return (
    <div
      ref={ref}
      role="menu"
      aria-label={`Actions for ${app.name}`}
      className="fixed z-50 max-h-[calc(100vh-16px)] min-w-[188px] max-w-[260px] overflow-y-auto rounded-lg border border-border bg-surface-strong p-1 shadow-xl"
      style={{ left: position.x, top: position.y }}
      onClick={(event) => event.stopPropagation()}
      onContextMenu={(event) => {
        event.preventDefault();
        event.stopPropagation();
      }}
      onKeyDown={(event) => event.stopPropagation()}
    >
      {failure ? (
        <p role="alert" className="mx-2 my-1 whitespace-normal break-words text-xs text-danger">
          {failure}
        </p>
      ) : null}
      {tile && showModeRow ? (
        <>
          <div className="flex items-center justify-between gap-2 px-2 py-1 text-[13px]">
            <span>Mode</span>
            <div role="radiogroup" aria-label="Dev or prod mode" className="flex rounded-md border border-border p-0.5 text-[11px]">
              {tile.modes.map((choice) => (
                <button
                  key={choice}
                  type="button"
                  role="radio"
                  aria-checked={choice === mode}
                  className={cn("rounded px-2 uppercase", choice === mode ? "bg-accent-fill text-white" : "text-text-muted")}
                  onClick={() => tile.onModeChange(choice)}
                >
                  {choice}
                </button>
              ))}
            </div>
          </div>
          {tileBuild ? (
            <Item icon={Hammer} disabled={tile.building} onSelect={awaiting(tile.onBuild, false)}>
              {tile.building ? "Building…" : "Build"}
            </Item>
          ) : null}
          <Divider />
        </>
      ) : null}
      {tile ? (
        <>
          <Item
            icon={ExternalLink}
            disabled={!tile.active || !tile.url}
            title={tile.url ?? undefined}
            onSelect={awaiting(async () => {
              if (tile.url) await opener.openUrl(tile.url);
            }, false)}
          >
            {tile.active ? "Open in browser" : "Open in browser (not running)"}
          </Item>
          {tileBuild && !showModeRow ? (
            <Item icon={Hammer} disabled={tile.building} onSelect={awaiting(tile.onBuild, false)}>
              {tile.building ? "Building…" : "Build"}
            </Item>
          ) : null}
          {tile.canStartStop ? (
            <Item icon={tile.active ? Square : Play} disabled={tile.busy} onSelect={awaiting(tile.onStartStop, false)}>
              {tile.active ? "Stop" : "Start"}
            </Item>
          ) : null}
          <Divider />
        </>
      ) : null}

      <Item icon={RotateCw} onSelect={thenRefresh(() => backendBridge.processRestart(app.id, mode))}>
        Restart
      </Item>
      <Item icon={Trash2} onSelect={closing(() => props.onClearCache(app, mode))}>
        {cacheBytes != null ? `Clear cache (${formatBytes(cacheBytes)})` : "Clear cache"}
      </Item>
      <Item icon={ScrollText} onSelect={closing(() => props.onShowLog(mode))}>
        View logs
      </Item>
      <Item icon={Terminal} onSelect={closing(props.onCustomCommand)}>
        Custom command
      </Item>
      <Item icon={Settings} onSelect={thenRefresh(() => backendBridge.showSettingsWindow(app.id))}>
        Settings
      </Item>
      {props.snapshotHasError ? (
        <>
          <Item
            icon={ClipboardCopy}
            tone="warn"
            onSelect={awaiting(async () => writeClipboardText(await backendBridge.copyLogsReport(app.id, mode)), false)}
          >
            Copy error report
          </Item>
          {props.apiKeySet ? (
            <Item icon={Sparkles} tone="warn" onSelect={thenRefresh(() => backendBridge.cursorFixError(app.id, mode))}>
              Fix with Cursor
            </Item>
          ) : null}
        </>
      ) : null}

      {custom.length > 0 ? (
        <>
          <Divider />
          {custom.map((command) => {
            const running = props.runningCustomIds.has(command.id);
            return (
              <Item
                key={command.id}
                icon={Wrench}
                disabled={running}
                title={command.command}
                onSelect={thenRefresh(() => backendBridge.processRunCustom(app.id, command.id))}
              >
                {running ? `${command.label}…` : command.label}
              </Item>
            );
          })}
        </>
      ) : null}

      <Divider />
      <Item icon={ListPlus} onSelect={closing(props.onManageCustomCommands)}>
        Manage custom commands…
      </Item>

      {modeEnabled ? (
        <>
          <Divider />
          <div className="flex items-center justify-between gap-3 px-2 py-1 text-[13px]">
            <span>{mode === "dev" ? "Auto start dev" : "Auto start prod"}</span>
            <Switch
              checked={Boolean(autostart)}
              label={mode === "dev" ? "Auto start dev" : "Auto start prod"}
              onCheckedChange={(enabled) => {
                setFailure(null);
                backendBridge.setAppAutostart(app.id, mode, enabled).then(onRefresh, (error: unknown) => setFailure(errorText(error)));
              }}
            />
          </div>
        </>
      ) : null}

      {props.onMoveToGroup && targets.length > 0 ? (
        <>
          <Divider />
          <Item icon={FolderInput} onSelect={() => setGroupsOpen((open) => !open)}>
            Move to group {groupsOpen ? "▾" : "▸"}
          </Item>
          {groupsOpen ? (
            <div className="ml-4 border-l border-border pl-1" role="group" aria-label="Groups">
              {props.currentGroupKey ? <Item onSelect={closing(() => props.onMoveToGroup!(null))}>Ungrouped</Item> : null}
              {targets.map((target) => {
                const current = target.key === props.currentGroupKey;
                return (
                  <Item key={target.key} disabled={current} onSelect={closing(() => props.onMoveToGroup!(target))}>
                    {target.groupLabel}
                    {current ? <span className="ml-1 text-[11px] text-text-muted">current</span> : null}
                  </Item>
                );
              })}
            </div>
          ) : null}
        </>
      ) : null}

      {props.onDelete ? (
        <>
          <Divider />
          <Item icon={Trash2} tone="danger" onSelect={closing(props.onDelete)}>
            Remove
          </Item>
        </>
      ) : null}
    </div>
  );
}
