import { act, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { makeApp, makeConfig } from "../browser-tests/fixtures";
import { startPage } from "../src/start";
import { pageShell, stopsStartedPages } from "./startedPage";

const advance = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

describe("a size notification of the popover's window", () => {
  const started = stopsStartedPages();
  beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(window, "requestAnimationFrame").mockImplementation((cb) => window.setTimeout(() => cb(0), 16));
  });
  afterEach(() => vi.useRealTimers());

  // The window shows at the stored 480 × 640. The shell tells its size after the page's own
  // request, and again at the window's first show; only another size is the user's.
  it.each([
    ["the size it has", { width: 480, height: 640 }, []],
    ["a size the user gave it", { width: 520, height: 700 }, [{ mainPanelWidth: 520, height: 700 }]],
  ])("of %s saves %j", async (_what, size, saves) => {
    const shell = pageShell("popover", {
      config: makeConfig([makeApp("web")], { mainPanelWidth: 480, logPanelWidth: 480, windowHeight: 640 }),
    });
    window.__ORVEL__ = shell;
    started.page = startPage(window);
    await advance(50);
    expect(screen.getAllByText("web").length).toBeGreaterThan(0);
    await act(async () => {
      shell.__dispatch("shell:window-resized", { width: 480, height: 640 });
      shell.__dispatch("shell:window-resized", size);
    });
    await advance(2_000);
    const saved = shell.calls.filter((c) => c.cmd === "save_popover_panel_sizes").map((c) => c.args);
    expect(saved).toEqual(saves.map((s) => expect.objectContaining(s)));
  });
});
