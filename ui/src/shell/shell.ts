// The page's only door to the desktop shell. The shell installs `window.__ORVEL__` at document
// start (see SHELL_BRIDGE.md); outside the shell a fake stands in so the page still loads.

import { createFakeShell, type ShellGlobal } from "./fakeShell";

export type { ShellGlobal } from "./fakeShell";
export type WindowLabel = "popover" | "log" | "settings" | "ports";

declare global {
  interface Window {
    __ORVEL__?: ShellGlobal;
  }
}

let fallback: ShellGlobal | null = null;

/** Replaces the stand-in used when the page runs outside the shell (tests, a plain browser). */
export function setFallbackShell(shell: ShellGlobal | null): void {
  fallback = shell;
}

function resolveShell(): ShellGlobal {
  const installed = typeof window === "undefined" ? undefined : window.__ORVEL__;
  if (installed) return installed;
  fallback ??= createFakeShell();
  return fallback;
}

export function isInsideShell(): boolean {
  return typeof window !== "undefined" && window.__ORVEL__ != null;
}

/** The label of this view's window, or null when it cannot be read. */
export function windowLabel(): string | null {
  try {
    const label = resolveShell().label;
    return typeof label === "string" ? label : null;
  } catch {
    return null;
  }
}

/** The shell rejects with an Error carrying the backend's text; callers get the plain text. */
export function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  if (reason && typeof reason === "object" && "message" in reason) {
    const message = (reason as { message: unknown }).message;
    if (typeof message === "string") return message;
  }
  try {
    return JSON.stringify(reason) ?? String(reason);
  } catch {
    return String(reason);
  }
}

export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return (await resolveShell().invoke(cmd, args)) as T;
  } catch (reason) {
    throw errorText(reason);
  }
}

export type Unlisten = () => void;

/** Subscribes to a named event; the promise yields the function that ends the subscription. */
export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const unlisten = resolveShell().listen(event, (payload) => handler(payload as T));
  let done = false;
  return () => {
    if (done) return;
    done = true;
    unlisten();
  };
}

/**
 * Tells the shell which events this view takes, once its listeners are in place: it sends the
 * view nothing else, and hands over what it held for the view while the page loaded.
 */
export function announceEvents(events: readonly string[]): void {
  try {
    resolveShell().subscribe?.(events);
  } catch {
    // An older shell sends every event anyway.
  }
}

export async function emit(event: string, payload?: unknown): Promise<void> {
  await resolveShell().emit(event, payload);
}

export function convertFileSrc(path: string): string {
  return resolveShell().convertFileSrc(path);
}

export interface PhysicalSize {
  width: number;
  height: number;
}

/** The window of the calling view. */
export const currentWindow = {
  hide: () => invoke<null>("plugin:window|hide"),
  setSize: (width: number, height: number) => invoke<null>("plugin:window|set_size", { width, height }),
  scaleFactor: () => invoke<number>("plugin:window|scale_factor"),
  setBackgroundColor: (color: readonly [number, number, number, number]) =>
    invoke<null>("plugin:window|set_background_color", { color: [...color] }),
  startDragging: () => invoke<null>("plugin:window|start_dragging"),
  toggleMaximize: () => invoke<null>("plugin:window|toggle_maximize"),
  /** Size changes of this window, in physical pixels. */
  onResized: (handler: (size: PhysicalSize) => void) => listen<PhysicalSize>("shell:window-resized", handler),
};

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

function openDialog(directory: boolean, options: OpenDialogOptions): Promise<string | null> {
  return invoke<string | null>("plugin:dialog|open", {
    directory,
    multiple: false,
    title: options.title ?? null,
    defaultPath: options.defaultPath ?? null,
    filters: options.filters ?? null,
  });
}

/** Native open dialogs; each answers the chosen path, or null when cancelled. */
export const dialog = {
  openFolder: (options: OpenDialogOptions = {}) => openDialog(true, options),
  openFile: (options: OpenDialogOptions = {}) => openDialog(false, options),
};

export const opener = {
  openUrl: (url: string) => invoke<null>("plugin:opener|open_url", { url }),
  openPath: (path: string) => invoke<null>("plugin:opener|open_path", { path }),
};

export interface AvailableUpdate {
  version: string;
  currentVersion?: string;
  date?: string | null;
  body?: string | null;
}

export type DownloadEvent =
  | { event: "started"; contentLength: number | null }
  | { event: "progress"; chunkLength: number }
  | { event: "finished" };

export const updater = {
  check: (timeoutMs: number) => invoke<AvailableUpdate | null>("plugin:updater|check", { timeout: timeoutMs }),
  /** Downloads and installs the update of the last check, reporting progress as it goes. */
  downloadAndInstall: async (onEvent: (event: DownloadEvent) => void): Promise<void> => {
    const unlisten = await listen<DownloadEvent>("shell:updater-progress", onEvent);
    try {
      await invoke<null>("plugin:updater|download_and_install");
    } finally {
      unlisten();
    }
  },
};

export const processControl = {
  relaunch: () => invoke<null>("plugin:process|restart"),
  /** Ends the program as the tray's "Quit" does. */
  quit: () => invoke<null>("plugin:process|exit", { code: 0 }),
};

/** Puts text on the system clipboard; falls back to a selection copy when the async API is refused. */
export async function writeClipboardText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // Older WebKit builds refuse the async clipboard outside a user gesture.
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  try {
    area.select();
    if (!document.execCommand("copy")) throw new Error("Copy to clipboard was refused");
  } finally {
    area.remove();
  }
}
