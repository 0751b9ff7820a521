import { act, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { makeApp, makeConfig, makeSummary } from "../browser-tests/fixtures";
import { createFakeShell, type FakeShell } from "../src/shell/fakeShell";
import { REFRESH_INTERVAL_MS } from "../src/lib/usePopoverBackend";
import { startPage, type StartedPage } from "../src/start";

let visibility: DocumentVisibilityState = "visible";

function setVisibility(next: DocumentVisibilityState) {
  visibility = next;
  document.dispatchEvent(new Event("visibilitychange"));
}

/** A backend whose app list the test changes; counts its two refresh commands. */
function backend() {
  let apps = [makeApp("alpha")];
  const shell: FakeShell = createFakeShell({
    label: "popover",
    commands: {
      get_config: () => makeConfig(apps),
      get_monitoring_state: () => ({ summary: makeSummary({ totalApps: apps.length }), snapshots: [] }),
      "plugin:window|set_background_color": () => null,
    },
  });
  return {
    shell,
    setApps(ids: string[]) {
      apps = ids.map((id) => makeApp(id));
    },
    polls: () => shell.calls.filter((c) => c.cmd === "get_monitoring_state").length,
  };
}

const advance = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

describe("popover polling follows the page's visibility", () => {
  let page: StartedPage | undefined;
  beforeEach(() => {
    document.body.innerHTML = '<div id="root"></div>';
    vi.useFakeTimers();
    vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
    vi.spyOn(window, "requestAnimationFrame").mockImplementation((cb) => window.setTimeout(() => cb(0), 16));
  });
  afterEach(() => {
    act(() => page?.stop());
    page = undefined;
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it("stops while hidden and, shown again, shows fresh state at once and polls again", async () => {
    visibility = "visible";
    const { shell, setApps, polls } = backend();
    window.__ORVEL__ = shell;
    await act(async () => {
      page = startPage(window);
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(screen.getByText("alpha")).toBeInTheDocument();
    const shownStart = polls();
    await advance(REFRESH_INTERVAL_MS * 3);
    expect(polls() - shownStart).toBe(3);

    act(() => setVisibility("hidden"));
    const hiddenStart = polls();
    setApps(["alpha", "beta"]);
    await advance(REFRESH_INTERVAL_MS * 30);
    expect(polls()).toBe(hiddenStart);
    expect(screen.queryByText("beta")).toBeNull();

    // Shown again: one refresh goes out before any timer runs, and its state is what is shown.
    await act(async () => {
      setVisibility("visible");
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(polls()).toBe(hiddenStart + 1);
    expect(screen.getByText("beta")).toBeInTheDocument();
    await advance(REFRESH_INTERVAL_MS * 2);
    expect(polls()).toBe(hiddenStart + 3);
  });

  it("a popover that starts hidden takes its first state once, then waits for its first show", async () => {
    visibility = "hidden";
    const { shell, polls } = backend();
    window.__ORVEL__ = shell;
    await act(async () => {
      page = startPage(window);
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(shell.emitted).toEqual([{ event: "ui-ready", payload: undefined }]);
    // (The development build mounts the view twice, so "once" is once per mount.)
    const first = polls();
    expect(first).toBeGreaterThan(0);
    await advance(REFRESH_INTERVAL_MS * 10);
    expect(polls()).toBe(first);

    await act(async () => {
      setVisibility("visible");
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(polls()).toBe(first + 1);
    await advance(REFRESH_INTERVAL_MS);
    expect(polls()).toBe(first + 2);
  });
});

describe("a popover whose window was never shown", () => {
  let page: StartedPage | undefined;
  afterEach(() => {
    act(() => page?.stop());
    page = undefined;
    vi.restoreAllMocks();
  });

  // Rows are 44 pixels and 2 apart; a window shows its height's worth of them at most.
  it.each<[string, number, number | undefined, [number, number] | null]>([
    ["has no viewport: it mounts the rows its default height can show", 0, undefined, [10, 16]],
    ["has no viewport: it mounts the rows its stored height can show", 0, 400, [6, 10]],
    ["has no viewport and a stored height past the screen's: the screen's rows", 0, 5000, [16, 22]],
    ["has a viewport but its scroller is not measured (no layout here): the rows the viewport can show", 768, undefined, [14, 18]],
  ])("%s", async (_case, viewport, windowHeight, rows) => {
    document.body.innerHTML = '<div id="root"></div>';
    vi.spyOn(window, "innerHeight", "get").mockReturnValue(viewport);
    vi.spyOn(window, "innerWidth", "get").mockReturnValue(viewport);
    vi.spyOn(window.screen, "availHeight", "get").mockReturnValue(900);
    const ids = Array.from({ length: 40 }, (_, i) => `app-${String(i).padStart(2, "0")}`);
    const shell = createFakeShell({
      label: "popover",
      commands: {
        get_config: () => makeConfig(ids.map((id) => makeApp(id)), windowHeight ? { windowHeight } : {}),
        get_monitoring_state: () => ({ summary: makeSummary({ totalApps: ids.length }), snapshots: [] }),
        "plugin:window|set_background_color": () => null,
      },
    });
    window.__ORVEL__ = shell;
    await act(async () => {
      page = startPage(window);
      await page.ready;
    });
    expect(await screen.findByText("app-00")).toBeInTheDocument();
    const shown = ids.filter((id) => screen.queryByText(id) != null).length;
    if (rows == null) expect(shown).toBe(ids.length);
    else {
      expect(shown).toBeGreaterThanOrEqual(rows[0]);
      expect(shown).toBeLessThanOrEqual(rows[1]);
    }
    // Forty rows mounted in jsdom take a few seconds on a busy machine.
  }, 30_000);
});

