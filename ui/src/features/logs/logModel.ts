// The log panel's rules: which log a tab shows, when that log is live, what each backend event
// does to the shown lines, and how many lines the page keeps.

import type { AppEntry, LogLine, LogStream, ProcessSnapshot, UiSettings } from "../../api/types";

/** The backend's store cuts a log that passed this many lines... */
export const STORE_CUT_ABOVE = 5000;
/** ...to its newest this many. */
export const STORE_KEEP = 4000;

/**
 * The length a log of `length` lines has after `added` more, cut one line at a time as the
 * backend's store does, so that a live view and a reload show the same lines.
 */
export function boundedLength(length: number, added: number): number {
  const total = length + added;
  if (total <= STORE_CUT_ABOVE) return total;
  const start = Math.min(length, STORE_CUT_ABOVE);
  const untilFirstCut = STORE_CUT_ABOVE + 1 - start;
  const afterCut = added - untilFirstCut;
  return STORE_KEEP + (afterCut % (STORE_CUT_ABOVE + 1 - STORE_KEEP));
}

export function appendBounded<T>(lines: readonly T[], added: readonly T[]): T[] {
  if (added.length === 0) return lines as T[];
  const keep = boundedLength(lines.length, added.length);
  const all = lines.length + added.length;
  if (keep === all) return [...lines, ...added];
  const fromOld = Math.max(0, keep - added.length);
  return [...lines.slice(lines.length - fromOld), ...added.slice(added.length - (keep - fromOld))];
}

/**
 * A streaming log's lines are applied at most this often. Each apply is a render, a layout and a
 * scroll in the web process that also paints the search field, so applying every frame makes
 * typing wait behind the log; nobody reads a tail faster than this anyway.
 */
export const LIVE_APPLY_INTERVAL_MS = 80;

export interface CustomTab {
  id: string;
  command: string;
  label: string;
  running: boolean;
  hasError: boolean;
  /** Why the backend refused to run it, when it did. */
  error?: string;
}

export interface LogPanelState {
  appId: string;
  tab: string;
  customTabs: CustomTab[];
}

export const CUSTOM_PREFIX = "custom:";

export function isCustomTab(tab: string): boolean {
  return tab.startsWith(CUSTOM_PREFIX);
}

export function customTabLabel(command: string | null | undefined): string {
  const text = (command ?? "").trim();
  if (text === "") return "Custom";
  const chars = Array.from(text);
  return chars.length <= 18 ? text : chars.slice(0, 17).join("") + "…";
}

export function restorePanel(ui: UiSettings | null | undefined, apps: readonly AppEntry[]): LogPanelState | null {
  if (!ui?.logPanelOpen || !ui.logPanelAppId) return null;
  const app = apps.find((a) => a.id === ui.logPanelAppId);
  if (!app) return null;
  const tab = ui.logPanelTab === "dev" || ui.logPanelTab === "prod" ? ui.logPanelTab : (app.preferredMode ?? "dev");
  return { appId: app.id, tab, customTabs: [] };
}

function openOn(state: LogPanelState | null, appId: string, tab: string): LogPanelState {
  return { appId, tab, customTabs: state?.appId === appId ? state.customTabs : [] };
}

/** A click on a row or tile: the same app and fixed tab again closes the panel. */
export function selectRow(state: LogPanelState | null, appId: string, mode: string): LogPanelState | null {
  if (state && state.appId === appId && state.tab === mode && !isCustomTab(mode)) return null;
  return openOn(state, appId, mode);
}

export function followStart(state: LogPanelState | null, appId: string, mode: string): LogPanelState | null {
  if (!state || (state.appId === appId && state.tab === mode)) return state;
  return openOn(state, appId, mode);
}

export function onBuildStarted(state: LogPanelState | null, appId: string): LogPanelState {
  return openOn(state, appId, "prod");
}

export function onCustomStarted(
  state: LogPanelState | null,
  appId: string,
  customId: string,
  command: string | null | undefined,
): LogPanelState {
  const label = customTabLabel(command);
  const tabs = state?.appId === appId ? state.customTabs : [];
  const exists = tabs.some((t) => t.id === customId);
  const customTabs = exists
    ? tabs.map((t) => (t.id === customId ? { ...t, running: true, hasError: false, error: undefined } : t))
    : [...tabs, { id: customId, command: command ?? label, label, running: true, hasError: false }];
  return { appId, tab: CUSTOM_PREFIX + customId, customTabs };
}

export function onCustomFinished(
  state: LogPanelState | null,
  appId: string,
  customId: string,
  exitCode: number | null | undefined,
): LogPanelState | null {
  if (!state || state.appId !== appId) return state;
  const failed = (exitCode ?? 1) !== 0;
  return {
    ...state,
    customTabs: state.customTabs.map((t) => (t.id === customId ? { ...t, running: false, hasError: failed } : t)),
  };
}

/** A run the backend refused: its tab stops, is marked failed and keeps the refusal's text. */
export function refuseCustomTab(state: LogPanelState | null, appId: string, customId: string, error: string): LogPanelState | null {
  if (!state || state.appId !== appId) return state;
  return {
    ...state,
    customTabs: state.customTabs.map((t) => (t.id === customId ? { ...t, running: false, hasError: true, error } : t)),
  };
}

/** A free command typed by the user gets its tab before the backend confirms the start. */
export function addFreeCommandTab(state: LogPanelState | null, appId: string, customId: string, command: string): LogPanelState {
  const tabs = state?.appId === appId ? state.customTabs : [];
  const tab: CustomTab = { id: customId, command, label: customTabLabel(command), running: true, hasError: false };
  return { appId, tab: CUSTOM_PREFIX + customId, customTabs: [...tabs, tab] };
}

export function closeCustomTab(state: LogPanelState, customId: string): LogPanelState {
  const customTabs = state.customTabs.filter((t) => t.id !== customId);
  if (state.tab !== CUSTOM_PREFIX + customId) return { ...state, customTabs };
  const last = customTabs[customTabs.length - 1];
  return { ...state, customTabs, tab: last ? CUSTOM_PREFIX + last.id : "dev" };
}

export interface SourceInput {
  tab: string;
  building: boolean;
  buildFailed: boolean;
  devSnapshot: ProcessSnapshot | null | undefined;
  prodSnapshot: ProcessSnapshot | null | undefined;
  customTabs: readonly CustomTab[];
}

export interface LogSource {
  /** The log store's mode: "dev", "prod", "build" or "custom:" + id. */
  source: string;
  snapshot: ProcessSnapshot | null;
  live: boolean;
}

const active = (snapshot: ProcessSnapshot | null | undefined) =>
  snapshot?.status === "running" || snapshot?.status === "starting";

export function logSource(input: SourceInput): LogSource {
  const { tab } = input;
  if (isCustomTab(tab)) {
    const custom = input.customTabs.find((t) => CUSTOM_PREFIX + t.id === tab);
    return { source: tab, snapshot: null, live: custom?.running ?? false };
  }
  if (tab === "prod") {
    const prod = input.prodSnapshot ?? null;
    if (input.building || (input.buildFailed && !active(prod))) return { source: "build", snapshot: null, live: input.building };
    return { source: "prod", snapshot: prod, live: active(prod) };
  }
  const dev = input.devSnapshot ?? null;
  return { source: "dev", snapshot: dev, live: active(dev) };
}

export type LineAction = "append" | "clear" | "reload" | "none";

export interface LogEvent {
  name: string;
  payload: Record<string, unknown> | null | undefined;
}

/** What an event does to the lines shown for `appId` and `source`. */
export function lineAction(event: LogEvent, appId: string, source: string): LineAction {
  const p = event.payload ?? {};
  if (p.appId !== appId) return "none";
  switch (event.name) {
    case "log-line":
      return p.mode === source ? "append" : "none";
    case "build-started":
      return source === "build" ? "clear" : "none";
    case "custom-command-started":
      return source === CUSTOM_PREFIX + p.customId ? "clear" : "none";
    case "process-exited":
    case "process-start-failed":
      return p.mode === source ? "reload" : "none";
    case "build-finished":
      return source === "build" && (p.exitCode ?? 1) !== 0 ? "reload" : "none";
    case "custom-command-finished":
      return source === CUSTOM_PREFIX + p.customId ? "reload" : "none";
    default:
      return "none";
  }
}

/** The build-failed mark after an event, or the mark unchanged. */
export function buildMarkAfter(event: LogEvent, appId: string, mark: boolean): boolean {
  const p = event.payload ?? {};
  if (p.appId !== appId) return mark;
  if (event.name === "build-started") return false;
  if (event.name === "build-finished") return ((p.exitCode as number | null | undefined) ?? 1) !== 0;
  return mark;
}

export interface ErrorInput {
  appErrors: readonly string[];
  devSnapshot: ProcessSnapshot | null | undefined;
  prodSnapshot: ProcessSnapshot | null | undefined;
  buildFailed: boolean;
}

export function tabShowsError(tab: string, customTabs: readonly CustomTab[], input: ErrorInput): boolean {
  if (isCustomTab(tab)) {
    const custom = customTabs.find((t) => CUSTOM_PREFIX + t.id === tab);
    return input.appErrors.includes(tab) || (custom?.hasError ?? false);
  }
  if (tab === "prod") return (input.prodSnapshot?.hasError ?? false) || input.buildFailed;
  return input.devSnapshot?.hasError ?? false;
}

export type Dot = "danger" | "pulse" | "success" | "idle";

function snapshotDot(snapshot: ProcessSnapshot | null | undefined): Dot {
  if (snapshot?.hasError) return "danger";
  if (snapshot?.status === "running") return "success";
  if (snapshot?.status === "starting") return "pulse";
  return "idle";
}

export function tabDot(
  tab: string,
  customTabs: readonly CustomTab[],
  input: { building: boolean; buildFailed: boolean; devSnapshot?: ProcessSnapshot | null; prodSnapshot?: ProcessSnapshot | null },
): Dot {
  if (isCustomTab(tab)) {
    const custom = customTabs.find((t) => CUSTOM_PREFIX + t.id === tab);
    if (custom?.hasError) return "danger";
    return custom?.running ? "pulse" : "idle";
  }
  if (tab === "prod") {
    if (input.buildFailed) return "danger";
    if (input.building) return "pulse";
    return snapshotDot(input.prodSnapshot);
  }
  return snapshotDot(input.devSnapshot);
}

export function emptyText(source: string, live: boolean): string {
  if (live) return "Waiting for output…";
  if (isCustomTab(source)) return "Custom command is not running";
  switch (source) {
    case "dev":
      return "Dev is not running";
    case "prod":
      return "Production is not running";
    case "build":
      return "Build is not running";
    default:
      return "Not running";
  }
}

const pad = (n: number, width = 2) => String(n).padStart(width, "0");

/** RFC 3339 in local time with its offset, the form the backend stamps stored lines with. */
export function localTimestamp(date: Date): string {
  const offset = -date.getTimezoneOffset();
  const sign = offset >= 0 ? "+" : "-";
  const abs = Math.abs(offset);
  return (
    `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}` +
    `T${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}.${pad(date.getMilliseconds(), 3)}` +
    `${sign}${pad(Math.floor(abs / 60))}:${pad(abs % 60)}`
  );
}

/** "hh:mm:ss " in front of each shown line, in characters. */
export const TIME_COLUMNS = 9;

/** Printable ASCII and terminal codes only: no tabs, no wide or combining characters. */
const PLAIN = /^[\x1b\x20-\x7e]*$/;

/**
 * Whether a line surely takes one row of a list `columns` characters wide, with room to spare
 * for a font a little wider than guessed; escape codes count as text, which only errs long.
 */
export function fitsOneRow(text: string, columns: number): boolean {
  return columns > 0 && TIME_COLUMNS + text.length <= Math.floor(columns * 0.9) && PLAIN.test(text);
}

/** The time of day shown in front of a line. */
export function timeOfDay(timestamp: string): string {
  return timestamp.slice(11, 19);
}

export interface DisplayLine {
  id: string;
  stream: LogStream;
  text: string;
  timestamp: string;
  /** The store's id of the line, when it is known (always from `get_logs`, from newer hosts' events). */
  storeId?: number;
}

export function storedLine(line: LogLine): DisplayLine {
  return { id: `s${line.id}`, stream: line.stream, text: line.text, timestamp: line.timestamp, storeId: line.id };
}

/**
 * The shown lines once `get_logs` has answered `stored`. Live lines that came while the call was
 * on its way are kept only when they carry an id newer than every stored one: an older id is in
 * the answer already (or was cut from the store), and a line without an id cannot be told apart,
 * so the answer, which holds it, wins.
 */
export function mergeStoredAnswer(stored: readonly DisplayLine[], arrived: readonly DisplayLine[]): DisplayLine[] {
  let newest = -Infinity;
  for (const line of stored) if (line.storeId != null && line.storeId > newest) newest = line.storeId;
  const seen = new Set<number>();
  const later = arrived.filter((line) => {
    if (line.storeId == null || line.storeId <= newest || seen.has(line.storeId)) return false;
    seen.add(line.storeId);
    return true;
  });
  return appendBounded([...stored], later);
}

let liveCounter = 0;
let stampedAt = Number.NaN;
let stamp = "";

/** The stamp of this millisecond: a chatty server prints many lines in each. */
function stampNow(): string {
  const at = Date.now();
  if (at !== stampedAt) {
    stampedAt = at;
    stamp = localTimestamp(new Date(at));
  }
  return stamp;
}

export function liveLine(payload: { stream?: unknown; text?: unknown; id?: unknown }, now?: Date): DisplayLine {
  const stream = payload.stream === "stderr" || payload.stream === "system" ? payload.stream : "stdout";
  const storeId = typeof payload.id === "number" && Number.isSafeInteger(payload.id) ? payload.id : undefined;
  const line: DisplayLine = {
    // A line with the store's id shares its key with the same line loaded through `get_logs`.
    id: storeId != null ? `s${storeId}` : `l${++liveCounter}`,
    stream,
    text: typeof payload.text === "string" ? payload.text : "",
    timestamp: now ? localTimestamp(now) : stampNow(),
  };
  if (storeId != null) line.storeId = storeId;
  return line;
}
