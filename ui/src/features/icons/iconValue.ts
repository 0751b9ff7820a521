// Icon values as stored in an app's `icon`: empty, "file:<absolute path>", "lucide:<name>[:<deg>]"
// or free text (an emoji). Derived icons are stable per seed so a project looks the same everywhere.

export const NAMED_ICONS = [
  "AppWindow",
  "Bot",
  "Box",
  "Brackets",
  "Cloud",
  "Code",
  "Cpu",
  "Database",
  "FileCode",
  "Flame",
  "Folder",
  "Gamepad2",
  "GitBranch",
  "Globe",
  "Hammer",
  "Hexagon",
  "Layers",
  "Layout",
  "Monitor",
  "Package",
  "Palette",
  "Puzzle",
  "Rocket",
  "Server",
  "Sparkles",
  "Terminal",
  "Wrench",
  "Zap",
] as const;

export type NamedIcon = (typeof NAMED_ICONS)[number];

export const ICON_ROTATIONS = [-18, -12, -6, 0, 6, 12, 18, 24, -24, 30, -30] as const;

export const EMPTY_ICON_TEXT = "📦";

export type ParsedIcon =
  | { kind: "empty" }
  | { kind: "file"; path: string }
  | { kind: "named"; name: NamedIcon; rotation: number }
  | { kind: "text"; text: string };

function isNamedIcon(name: string): name is NamedIcon {
  return (NAMED_ICONS as readonly string[]).includes(name);
}

export function parseIconValue(value: string | null | undefined): ParsedIcon {
  const text = value?.trim() ?? "";
  if (text === "") return { kind: "empty" };
  if (text.startsWith("file:")) return { kind: "file", path: text.slice("file:".length) };
  if (text.startsWith("lucide:")) {
    const rest = text.slice("lucide:".length);
    const colon = rest.indexOf(":");
    const name = colon < 0 ? rest : rest.slice(0, colon);
    const degrees = colon < 0 ? 0 : Number(rest.slice(colon + 1));
    return {
      kind: "named",
      name: isNamedIcon(name) ? name : "Package",
      rotation: Number.isFinite(degrees) ? degrees : 0,
    };
  }
  return { kind: "text", text };
}

export function namedIconValue(name: string, rotation = 0): string {
  const trimmed = name.trim();
  if (trimmed === "") return "lucide:Package:0";
  return rotation === 0 ? `lucide:${trimmed}` : `lucide:${trimmed}:${rotation}`;
}

export function fileIconValue(path: string): string {
  return path.startsWith("file:") ? path : `file:${path}`;
}

/** 31-based rolling hash over UTF-16 code units, wrapped to a signed 32-bit integer each step. */
export function iconHash(text: string): number {
  let h = 0;
  for (let i = 0; i < text.length; i += 1) {
    h = ((h << 5) - h + text.charCodeAt(i)) | 0;
  }
  return h;
}

function randomIndex(length: number): number {
  return Math.floor(Math.random() * length);
}

// Math.abs on a JS number cannot overflow, so -2^31 becomes 2^31 as wanted.
function hashIndex(text: string, length: number): number {
  return Math.abs(iconHash(text)) % length;
}

export function derivedIcon(seed?: string | null): string {
  const hasSeed = seed != null && seed !== "";
  const nameIndex = hasSeed ? hashIndex(seed, NAMED_ICONS.length) : randomIndex(NAMED_ICONS.length);
  const rotationIndex = hasSeed ? hashIndex(`${seed}:rot`, ICON_ROTATIONS.length) : randomIndex(ICON_ROTATIONS.length);
  return namedIconValue(NAMED_ICONS[nameIndex], ICON_ROTATIONS[rotationIndex]);
}

export function projectIcon(projectPath: string, detected: string | null | undefined): string {
  return detected != null && detected.trim() !== "" ? detected : derivedIcon(projectPath);
}

export function randomIcon(current: string | null | undefined): string {
  const now = current?.trim() ?? "";
  for (let attempt = 0; attempt < 24; attempt += 1) {
    const next = derivedIcon();
    if (next !== now) return next;
  }
  return derivedIcon();
}

export function isFileIcon(value: string | null | undefined): boolean {
  return (value ?? "").startsWith("file:");
}
