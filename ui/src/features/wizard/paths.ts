// Folder comparisons: every path is compared in one normal form, so a trailing slash or a
// Windows-style separator never makes the same folder look like two.

export function normalizePath(path: string): string {
  let out = path.trim();
  if (out.startsWith("\\\\?\\UNC\\")) out = "\\\\" + out.slice(8);
  else if (out.startsWith("\\\\?\\")) out = out.slice(4);
  out = out.replace(/\\/g, "/");
  if (out.length > 1 && out.endsWith("/")) out = out.slice(0, -1);
  return out;
}

export function isAbsolutePath(path: string): boolean {
  return (
    path.startsWith("//") ||
    path.startsWith("\\\\") ||
    /^[A-Za-z]:[\\/]/.test(path) ||
    path.includes("\\") ||
    path.startsWith("/")
  );
}

/** The last non-empty segment; a bare drive such as "C:" stays whole. */
export function lastComponent(path: string): string {
  const parts = path.split(/[\\/]/).filter((part) => part.length > 0);
  return parts.length > 0 ? parts[parts.length - 1] : path;
}

export function editorFolder(app: { cursorProjectPath: string | null; subfolder: string }): string {
  return normalizePath(app.cursorProjectPath ?? app.subfolder);
}

/** `path` relative to `root`, "." when it equals the root or lies outside it. */
export function relativeTo(path: string, root: string): string {
  const p = normalizePath(path);
  const r = normalizePath(root);
  if (p === r) return ".";
  const prefix = r === "/" ? "/" : r + "/";
  return p.startsWith(prefix) ? p.slice(prefix.length) : ".";
}
