// Decisions of the ports window that need no backend: parsing, range checks, counts and lists.

import type { AppEntry, PortAllocationReason, PortRegistry } from "../../api/types";

export const MIN_PORT = 1;
export const MAX_PORT = 65535;

/** What a field that takes one port says of anything else. */
export const PORT_RANGE_TEXT = "Port must be an integer 1-65535.";

export function isPortNumber(value: number): boolean {
  return Number.isInteger(value) && value >= MIN_PORT && value <= MAX_PORT;
}

/** A typed port: trimmed; empty or anything but a whole number from 1 to 65535 gives null. */
export function parsePortText(text: string): number | null {
  const trimmed = text.trim();
  if (trimmed === "") return null;
  // Number() rather than parseInt: "30000abc" must not pass, while "3e4" reads as 30000.
  const value = Number(trimmed);
  return isPortNumber(value) ? value : null;
}

/** Allocation counts as on unless it was switched off explicitly. */
export function allocationEnabled(registry: PortRegistry | null | undefined): boolean {
  return registry?.enabled !== false;
}

export function autoModeOn(app: Pick<AppEntry, "autoPort">): boolean {
  return app.autoPort !== false;
}

function inBounds(port: number, registry: Pick<PortRegistry, "min" | "max">): boolean {
  return port >= registry.min && port <= registry.max;
}

export function isAppInRange(app: Pick<AppEntry, "autoPort" | "port">, registry: Pick<PortRegistry, "min" | "max">): boolean {
  return autoModeOn(app) && app.port != null && inBounds(app.port, registry);
}

/** Apps on a port inside the range plus the reserved ports inside it. */
export function inUseCount(apps: ReadonlyArray<Pick<AppEntry, "port">>, registry: PortRegistry): number {
  const appsInside = apps.filter((app) => app.port != null && inBounds(app.port, registry)).length;
  const reservedInside = registry.reserved.filter((port) => inBounds(port, registry)).length;
  return appsInside + reservedInside;
}

export function rangeSize(registry: Pick<PortRegistry, "min" | "max">): number {
  return registry.max - registry.min + 1;
}

export type PortListEntry = { kind: "app"; port: number; app: AppEntry } | { kind: "reserved"; port: number };

/** One entry per distinct port: the first app in list order on it, then reserved ports not taken. */
export function portList(apps: readonly AppEntry[], reserved: readonly number[]): PortListEntry[] {
  const seen = new Set<number>();
  const entries: PortListEntry[] = [];
  for (const app of apps) {
    if (app.port == null || seen.has(app.port)) continue;
    seen.add(app.port);
    entries.push({ kind: "app", port: app.port, app });
  }
  for (const port of reserved) {
    if (seen.has(port)) continue;
    seen.add(port);
    entries.push({ kind: "reserved", port });
  }
  // Array sort is stable, so equal ports (none here) would keep their order.
  return entries.sort((a, b) => a.port - b.port);
}

/** An app with Auto off sits on its own project port, which is never "out of range". */
export function portListEntryInRange(entry: PortListEntry, registry: Pick<PortRegistry, "min" | "max">): boolean {
  if (entry.kind === "app" && !autoModeOn(entry.app)) return true;
  return inBounds(entry.port, registry);
}

export const REASON_LABELS: Record<PortAllocationReason, string> = {
  "out-of-range": "Out of range",
  conflict: "Conflict",
  reserved: "Reserved",
  missing: "Needs a port",
  forced: "Forced",
};

export function reasonLabel(reason: string): string {
  return (REASON_LABELS as Record<string, string>)[reason] ?? reason;
}

export function joinReserved(reserved: readonly number[]): string {
  return reserved.join(", ");
}

export type RangeCheck = { ok: true; min: number; max: number; reserved: number[] } | { ok: false; error: string };

/** The range card's checks, in the order the user is told about them. */
export function checkRange(minText: string, maxText: string, reservedText: string): RangeCheck {
  const min = parsePortText(minText);
  const max = parsePortText(maxText);
  if (min == null || max == null) return { ok: false, error: "Min and max must be integers 1-65535." };
  if (min > max) return { ok: false, error: "Min must be <= max." };
  const pieces = reservedText
    .split(",")
    .map((piece) => piece.trim())
    .filter((piece) => piece !== "");
  const reserved = pieces.map((piece) => Number(piece));
  if (reserved.some((port) => !isPortNumber(port))) {
    return { ok: false, error: "Reserved ports must be integers 1-65535." };
  }
  const outside = reserved.find((port) => port < min || port > max);
  if (outside != null) return { ok: false, error: `Reserved port ${outside} is outside the range ${min}-${max}.` };
  return { ok: true, min, max, reserved };
}

/** "s" unless exactly one. */
export function targetCountText(count: number): string {
  return `${count} app${count === 1 ? "" : "s"} will be reassigned`;
}

function looksAbsolute(text: string): boolean {
  return /^(\/\/|\\\\|[A-Za-z]:[\\/])/.test(text) || text.includes("\\") || text.startsWith("/");
}

/** A group label that is a folder path shows as its last folder name. */
export function groupLabelText(label: string | null | undefined): string | null {
  if (!label) return null;
  if (!looksAbsolute(label)) return label;
  const segments = label.replace(/\\/g, "/").split("/").filter((segment) => segment !== "");
  return segments.at(-1) ?? label;
}
