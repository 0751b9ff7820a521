// Folder arithmetic the wizard and bulk import share, on top of the list's path normal form.

import { normalizePath } from "../apps/listModel";

export { editorFolder, isAbsolutePath, lastComponent, normalizePath } from "../apps/listModel";

/** `path` relative to `root`, "." when it equals the root or lies outside it. */
export function relativeTo(path: string, root: string): string {
  const p = normalizePath(path);
  const r = normalizePath(root);
  if (p === r) return ".";
  const prefix = r === "/" ? "/" : r + "/";
  return p.startsWith(prefix) ? p.slice(prefix.length) : ".";
}
