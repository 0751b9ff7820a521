// Keeps the page and its window background in step with the system's light or dark scheme. The
// same colours are in the pre-paint script of index.html, which runs before any module loads.

import { currentWindow } from "../shell/shell";

export interface SchemeColours {
  background: string;
  text: string;
  windowRgba: readonly [number, number, number, number];
}

export const THEME_COLOURS: Record<"light" | "dark", SchemeColours> = {
  light: { background: "#f2f2f7", text: "#1d1d1f", windowRgba: [242, 242, 247, 255] },
  dark: { background: "#050505", text: "#f4f4f5", windowRgba: [5, 5, 5, 255] },
};

const DARK_QUERY = "(prefers-color-scheme: dark)";

export function applyColorScheme(dark: boolean, doc: Document = document): void {
  const colours = THEME_COLOURS[dark ? "dark" : "light"];
  const root = doc.documentElement;
  root.style.backgroundColor = colours.background;
  root.style.color = colours.text;
  root.style.setProperty("--app-bg", colours.background);
  root.style.setProperty("--app-fg", colours.text);
  root.classList.toggle("boot-dark", dark);
  if (doc.body) {
    doc.body.style.backgroundColor = colours.background;
    doc.body.style.color = colours.text;
  }
  // The backend paints window backgrounds too; a refused or missing window changes nothing here.
  currentWindow.setBackgroundColor(colours.windowRgba).catch(() => {});
}

/** Applies the scheme now and on every change; answers the function that stops following it. */
export function startThemeSync(win: Window = window): () => void {
  if (typeof win.matchMedia !== "function") {
    applyColorScheme(false, win.document);
    return () => {};
  }
  const query = win.matchMedia(DARK_QUERY);
  applyColorScheme(query.matches, win.document);
  const onChange = (event: MediaQueryListEvent) => applyColorScheme(event.matches, win.document);
  query.addEventListener("change", onChange);
  return () => query.removeEventListener("change", onChange);
}
