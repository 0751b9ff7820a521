import { describe, expect, it } from "vitest";
import { startThemeSync } from "../src/lib/theme";
import { createFakeShell } from "../src/shell/fakeShell";

function fakeMedia(initiallyDark: boolean) {
  const listeners = new Set<(event: MediaQueryListEvent) => void>();
  const query = {
    matches: initiallyDark,
    addEventListener: (_: string, l: (event: MediaQueryListEvent) => void) => listeners.add(l),
    removeEventListener: (_: string, l: (event: MediaQueryListEvent) => void) => listeners.delete(l),
  };
  const change = (dark: boolean) => {
    query.matches = dark;
    for (const l of listeners) l({ matches: dark } as MediaQueryListEvent);
  };
  return { matchMedia: () => query, change, listeners };
}

describe("theme synchronisation", () => {
  it("paints page and window from the scheme and follows a change without reload", async () => {
    const shell = createFakeShell({ label: "popover" });
    const colours: unknown[] = [];
    shell.handle("plugin:window|set_background_color", ({ color }) => {
      colours.push(color);
      return null;
    });
    window.__ORVEL__ = shell;
    const media = fakeMedia(true);
    const win = Object.assign(Object.create(window) as Window, { matchMedia: media.matchMedia, document });

    const stop = startThemeSync(win);
    const root = document.documentElement;
    expect(root.classList.contains("boot-dark")).toBe(true);
    expect(root.style.getPropertyValue("--app-bg")).toBe("#050505");
    expect(root.style.getPropertyValue("--app-fg")).toBe("#f4f4f5");
    expect(document.body.style.backgroundColor).toBe("rgb(5, 5, 5)");

    media.change(false);
    expect(root.classList.contains("boot-dark")).toBe(false);
    expect(root.style.getPropertyValue("--app-bg")).toBe("#f2f2f7");
    expect(document.body.style.color).toBe("rgb(29, 29, 31)");
    await Promise.resolve();
    expect(colours).toEqual([
      [5, 5, 5, 255],
      [242, 242, 247, 255],
    ]);

    stop();
    expect(media.listeners.size).toBe(0);
  });

  it("ignores a window whose background cannot be set", async () => {
    // The fake rejects the unknown operation; an unhandled rejection would fail this run.
    window.__ORVEL__ = createFakeShell({ label: "log" });
    const media = fakeMedia(false);
    const win = Object.assign(Object.create(window) as Window, { matchMedia: media.matchMedia, document });
    const stop = startThemeSync(win);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(document.documentElement.style.getPropertyValue("--app-bg")).toBe("#f2f2f7");
    stop();
  });
});
