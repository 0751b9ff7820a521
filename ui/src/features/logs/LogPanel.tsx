// The popover's side panel: one app's logs, a tab per mode and per custom command run.

import { Copy, ExternalLink, FolderOpen, SquareTerminal, Trash2, Wrench, X } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import { backendBridge } from "../../api/backendBridge";
import { FILLED } from "../../components/Button";
import { cn } from "../../lib/cn";
import { formatBytes, formatPercent } from "../../lib/format";
import type { AppEntry, ProcessSnapshot } from "../../api/types";
import { errorText, opener, writeClipboardText } from "../../shell/shell";
import { editorFolder } from "../wizard/paths";
import { LogLines } from "./LogLines";
import {
  buildMarkAfter,
  CUSTOM_PREFIX,
  emptyText,
  lineAction,
  logSource,
  tabDot,
  tabShowsError,
  type CustomTab,
  type Dot,
} from "./logModel";
import { subscribeAll, useLogLines } from "./useLogLines";

export interface LogPanelProps {
  appId: string;
  app: AppEntry | null;
  tab: string;
  customTabs: CustomTab[];
  devSnapshot: ProcessSnapshot | null;
  prodSnapshot: ProcessSnapshot | null;
  building: boolean;
  /** The app's failed modes from the summary ("dev", "prod", "build", "custom:" + id). */
  appErrors: string[];
  apiKeySet: boolean;
  width?: number;
  onTabChange(tab: string): void;
  onCloseCustomTab(customId: string): void;
  onClose(): void;
}

const PANEL_EVENTS = [
  "process-exited",
  "process-start-failed",
  "build-started",
  "build-finished",
  "custom-command-started",
  "custom-command-finished",
] as const;

// Shared elements: the panel renders again with every batch of lines, and React skips an element
// it has seen before instead of building its icon again.
const WRENCH = <Wrench className="size-3.5" aria-hidden />;
const EXTERNAL = <ExternalLink className="size-3.5" aria-hidden />;
const FOLDER = <FolderOpen className="size-3.5" aria-hidden />;
const TERMINAL = <SquareTerminal className="size-3.5" aria-hidden />;
const COPY = <Copy className="size-3.5" aria-hidden />;
const TRASH = <Trash2 className="size-3.5" aria-hidden />;
const CLOSE = <X className="size-3.5" aria-hidden />;
const CLOSE_TAB = <X className="size-3" aria-hidden />;

const DOT_CLASS: Record<Dot, string> = {
  danger: "bg-danger",
  pulse: "bg-accent animate-pulse",
  success: "bg-success",
  idle: "bg-text-faint/50",
};

export function LogPanel(props: LogPanelProps) {
  const { appId, app, tab, customTabs, devSnapshot, prodSnapshot, building, appErrors } = props;
  const buildFailedFromSummary = appErrors.includes("build");
  const [buildFailed, setBuildFailed] = useState(buildFailedFromSummary);
  const [fixing, setFixing] = useState(false);
  /** The text of the last header action that failed, shown under the header until the next one. */
  const [actionError, setActionError] = useState<string | null>(null);
  useEffect(() => setBuildFailed(buildFailedFromSummary), [buildFailedFromSummary]);

  const { source, snapshot, live } = logSource({ tab, building, buildFailed, devSnapshot, prodSnapshot, customTabs });
  const { lines, reload, clear } = useLogLines(appId, source, live);
  useEffect(() => setActionError(null), [appId, source]);

  /** Runs a header action; its failure is said under the header in `failed`'s words. */
  const act = (action: () => Promise<unknown>, failed: (reason: string) => string) => {
    setActionError(null);
    action().catch((error: unknown) => setActionError(failed(errorText(error))));
  };

  useEffect(() => {
    return subscribeAll(
      PANEL_EVENTS.map((name) => [
        name,
        (payload: unknown) => {
          const event = { name, payload: payload as Record<string, unknown> | null };
          setBuildFailed((mark) => buildMarkAfter(event, appId, mark));
          const action = lineAction(event, appId, source);
          if (action === "reload") reload();
          else if (action === "clear") clear();
        },
      ]),
    );
  }, [appId, source, reload, clear]);

  const shownError = actionError ?? customTabs.find((t) => CUSTOM_PREFIX + t.id === tab)?.error ?? null;
  const errors = { appErrors, devSnapshot, prodSnapshot, buildFailed };
  const showsError = tabShowsError(tab, customTabs, errors);
  const statsSnapshot = source === "build" ? prodSnapshot : snapshot;
  const port = snapshot?.port ?? (tab === "dev" || tab === "prod" ? (app?.port ?? null) : null);
  const active = snapshot?.status === "running" || snapshot?.status === "starting";
  const statsActive = (statsSnapshot?.status === "running" || statsSnapshot?.status === "starting" || building) && statsSnapshot?.stats;
  const details: string[] = [];
  if (port != null) details.push(`:${port}`);
  if (statsActive && statsSnapshot) {
    details.push(formatPercent(statsSnapshot.stats.cpuPercent), formatBytes(statsSnapshot.stats.memoryBytes));
  }

  // The agent's run itself reports through its own tab; only a refused start is said here.
  const fix = () =>
    act(
      () => {
        setFixing(true);
        return backendBridge.cursorFixError(appId, source).finally(() => setFixing(false));
      },
      (reason) => `Failed to start the Cursor fix: ${reason}`,
    );
  const openFolder = () => {
    if (!app) return;
    act(
      () =>
        opener.openPath(editorFolder(app)).catch((error: unknown) => {
          console.error("Failed to open project folder:", error);
          throw error;
        }),
      (reason) => `Failed to open project folder: ${reason}`,
    );
  };
  const openTerminal = () =>
    act(
      () =>
        backendBridge.openTerminal(appId).catch((error: unknown) => {
          console.error("Failed to open Terminal:", error);
          throw error;
        }),
      // The backend's own text already says what failed.
      (reason) => (reason.startsWith("Failed to open Terminal") ? reason : `Failed to open Terminal: ${reason}`),
    );
  const copy = () =>
    act(
      async () => writeClipboardText(await backendBridge.copyLogsReport(appId, source)),
      (reason) => `Failed to copy the logs: ${reason}`,
    );
  // A failed clear keeps the store's lines, and the view keeps them too.
  const clearLogs = () =>
    act(
      async () => {
        await backendBridge.clearLogs(appId, source);
        clear();
      },
      (reason) => `Failed to clear the logs: ${reason}`,
    );
  const openLocalhost = (url: string) => act(() => opener.openUrl(url), (reason) => `Failed to open ${url}: ${reason}`);

  const dotInput = { building, buildFailed, devSnapshot, prodSnapshot };
  const fixedTabs = [
    { id: "dev", label: "Dev" },
    { id: "prod", label: "Prod & Build" },
  ];

  return (
    <section
      className="flex h-full min-w-0 flex-col border-l border-border bg-surface"
      style={props.width ? { width: props.width } : undefined}
    >
      <header className="flex shrink-0 items-start gap-2 px-3 pt-2 pb-1">
        <div className="min-w-0 flex-1">
          <div className="flex items-center gap-1.5">
            <span className="truncate font-mono text-sm font-semibold">{app?.name || appId}</span>
            {showsError && (
              <span role="img" aria-label="Error detected" title="Error detected" className="size-2 shrink-0 rounded-full bg-danger" />
            )}
          </div>
          {details.length > 0 && <div className="font-mono text-xs text-text-muted">{details.join(" · ")}</div>}
        </div>
        <div className="flex shrink-0 items-center gap-0.5">
          {showsError && props.apiKeySet && (
            <button
              type="button"
              title="Fix with Cursor agent"
              disabled={fixing}
              onClick={fix}
              className={cn("inline-flex h-7 items-center gap-1 rounded-md px-2 text-xs font-medium", FILLED.accent)}
            >
              {WRENCH}
              {fixing ? "Fixing…" : "Fix"}
            </button>
          )}
          {port != null && active && (source === "dev" || source === "prod") && (
            <HeaderButton
              label="Open localhost in browser"
              title={`http://localhost:${port}`}
              onClick={() => openLocalhost(`http://localhost:${port}`)}
              className={snapshot?.stats?.portOpen ? "text-accent" : undefined}
            >
              {EXTERNAL}
              <span className="text-xs">localhost</span>
            </HeaderButton>
          )}
          {app && (
            <>
              <HeaderButton label="Open project folder" onClick={openFolder}>
                {FOLDER}
              </HeaderButton>
              <HeaderButton label="Open in Terminal" onClick={openTerminal}>
                {TERMINAL}
              </HeaderButton>
            </>
          )}
          <HeaderButton label="Copy logs" disabled={lines.length === 0} onClick={copy}>
            {COPY}
          </HeaderButton>
          <HeaderButton label="Clear" disabled={lines.length === 0} onClick={clearLogs}>
            {TRASH}
          </HeaderButton>
          <HeaderButton label="Close terminal" onClick={props.onClose}>
            {CLOSE}
          </HeaderButton>
        </div>
      </header>
      {shownError ? (
        <p role="alert" className="shrink-0 px-3 pb-1.5 text-xs text-danger">
          {shownError}
        </p>
      ) : null}
      <div role="tablist" aria-label="Logs" className="flex shrink-0 overflow-x-auto border-b border-border px-1">
        {fixedTabs.map(({ id, label }) => (
          <Tab
            key={id}
            label={label}
            selected={tab === id}
            dot={tabDot(id, customTabs, dotInput)}
            error={tabShowsError(id, customTabs, errors)}
            onSelect={() => props.onTabChange(id)}
          />
        ))}
        {customTabs.map((custom) => {
          const id = CUSTOM_PREFIX + custom.id;
          return (
            <Tab
              key={id}
              label={custom.label}
              title={custom.command}
              selected={tab === id}
              dot={tabDot(id, customTabs, dotInput)}
              error={tabShowsError(id, customTabs, errors)}
              onSelect={() => props.onTabChange(id)}
              onClose={() => props.onCloseCustomTab(custom.id)}
            />
          );
        })}
      </div>
      <LogLines lines={lines} fontSize={11} emptyText={emptyText(source, live)} followKey={live} />
    </section>
  );
}

function HeaderButton({
  label,
  title,
  disabled,
  onClick,
  className,
  children,
}: {
  label: string;
  title?: string;
  disabled?: boolean;
  onClick(): void;
  className?: string;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      aria-label={label}
      title={title ?? label}
      disabled={disabled}
      onClick={onClick}
      className={cn(
        "inline-flex h-7 min-w-7 items-center justify-center gap-1 rounded-md px-1.5 text-text-muted hover:bg-surface-strong hover:text-text-primary disabled:pointer-events-none disabled:opacity-40",
        className,
      )}
    >
      {children}
    </button>
  );
}

function Tab({
  label,
  title,
  selected,
  dot,
  error,
  onSelect,
  onClose,
}: {
  label: string;
  title?: string;
  selected: boolean;
  dot: Dot;
  error: boolean;
  onSelect(): void;
  onClose?(): void;
}) {
  return (
    <div
      className={cn(
        "group flex w-[120px] min-w-[100px] max-w-[140px] shrink-0 items-center gap-1.5 border-b-2 px-2 py-1.5 text-xs",
        selected ? "border-accent text-text-primary" : "border-transparent text-text-muted hover:text-text-primary",
      )}
    >
      <button type="button" role="tab" aria-selected={selected} title={title ?? label} onClick={onSelect} className="flex min-w-0 flex-1 items-center gap-1.5 text-left">
        <span className={cn("size-1.5 shrink-0 rounded-full", DOT_CLASS[dot])} aria-hidden />
        <span className="truncate">{label}</span>
        {error && (
          <span aria-label="Error" className="shrink-0 rounded-sm bg-danger-fill px-1 text-[9px] font-semibold uppercase leading-3 text-white">
            !
          </span>
        )}
      </button>
      {onClose && (
        <button type="button" aria-label={`Close ${label}`} title="Close tab" onClick={onClose} className="shrink-0 rounded-sm p-0.5 hover:bg-surface-strong">
          {CLOSE_TAB}
        </button>
      )}
    </div>
  );
}

