import { act, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { viewEvents } from "../src/api/backendBridge";
import { createFakeShell } from "../src/shell/fakeShell";
import { setFallbackShell } from "../src/shell/shell";
import { HIDDEN_READY_BOUND_MS, startPage } from "../src/start";
import { UpdateProvider, useUpdateState } from "../src/update/UpdateProvider";
import { emptyConfig, pageShell, stopsStartedPages } from "./startedPage";

describe("page start", () => {
  const started = stopsStartedPages();

  it.each<[string, { label?: unknown; inShell: boolean }, string, boolean]>([
    ["log window", { label: "log", inShell: true }, "Log — … (dev)", false],
    ["settings window", { label: "settings", inShell: true }, "App settings", false],
    ["ports window", { label: "ports", inShell: true }, "Auto port allocation", false],
    ["popover", { label: "popover", inShell: true }, "Orvel Launcher", true],
    ["unknown label", { label: "inspector", inShell: true }, "Orvel Launcher", false],
    ["unreadable label", { label: 42, inShell: true }, "Orvel Launcher", true],
    ["no shell at all", { inShell: false }, "Orvel Launcher", true],
  ])("%s renders its view and sends ui-ready only where due", async (_case, setup, heading, sendsReady) => {
    const shell = pageShell(setup.label);
    if (setup.inShell) window.__ORVEL__ = shell;
    else setFallbackShell(shell);

    await act(async () => {
      started.page = startPage(window);
      await started.page.ready;
    });
    expect(await screen.findByRole("heading", { name: heading })).toBeInTheDocument();
    expect(shell.emitted).toEqual(sendsReady ? [{ event: "ui-ready", payload: undefined }] : []);
  });

  it.each<[string, string]>([
    ["settings", "open-settings"],
    ["ports", "open-ports"],
    ["log", "open-log"],
  ])("the %s window names its events to the shell once it listens to %s", async (label, opener) => {
    const shell = pageShell(label);
    const listening: number[] = [];
    const subscribe = shell.subscribe!.bind(shell);
    shell.subscribe = (events) => {
      listening.push(shell.listenerCount(opener));
      subscribe(events);
    };
    window.__ORVEL__ = shell;
    await act(async () => {
      started.page = startPage(window);
      await started.page.ready;
    });
    // Strict rendering runs the effect twice in development; every announcement is the same.
    expect(shell.subscribed.length).toBeGreaterThan(0);
    for (const events of shell.subscribed) expect(events).toEqual([...viewEvents(label)]);
    expect(Math.min(...listening)).toBeGreaterThan(0);
    expect(viewEvents(label)).not.toContain(label === "log" ? "open-settings" : "log-line");
  });

  it("sends ui-ready from a hidden window, where no animation frame ever fires", async () => {
    const shell = pageShell("popover");
    window.__ORVEL__ = shell;
    vi.spyOn(window, "requestAnimationFrame").mockImplementation(() => 0);
    await act(async () => {
      started.page = startPage(window);
      await started.page.ready;
    });
    expect(shell.emitted).toEqual([{ event: "ui-ready", payload: undefined }]);
  });

  it.each<[string, boolean, number]>([
    ["as soon as the backend's first state has come", true, 0],
    ["at the bound when the backend never answers", false, HIDDEN_READY_BOUND_MS],
  ])("a hidden popover, where no frame comes, sends ui-ready %s", async (_case, answers, readyAt) => {
    vi.useFakeTimers();
    try {
      const shell = pageShell("popover");
      let answered = 0;
      shell.handle("get_config", () => {
        if (!answers) return new Promise(() => {});
        answered += 1;
        return emptyConfig;
      });
      window.__ORVEL__ = shell;
      vi.spyOn(window, "requestAnimationFrame").mockImplementation(() => 0);
      vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
      let answeredAtReady: number | undefined;
      const emit = shell.emit.bind(shell);
      shell.emit = (event, payload) => {
        answeredAtReady = answered;
        return emit(event, payload);
      };
      await act(async () => {
        started.page = startPage(window);
        await vi.advanceTimersByTimeAsync(Math.max(readyAt - 1, 0));
      });
      expect(shell.emitted).toEqual(answers ? [{ event: "ui-ready", payload: undefined }] : []);
      await act(async () => {
        await vi.advanceTimersByTimeAsync(1);
      });
      expect(shell.emitted).toEqual([{ event: "ui-ready", payload: undefined }]);
      expect((answeredAtReady ?? 0) > 0).toBe(answers);
      // The state that came is what the view shows next.
      expect(screen.queryByRole("heading", { name: "Orvel Launcher" }) != null).toBe(answers);
    } finally {
      vi.useRealTimers();
    }
  });

  it("refreshes the popover on every backend event that makes its state stale", async () => {
    const shell = pageShell("popover");
    window.__ORVEL__ = shell;
    await act(async () => {
      started.page = startPage(window);
      await started.page.ready;
    });
    await screen.findByRole("heading", { name: "Orvel Launcher" });
    const configCalls = () => shell.calls.filter((c) => c.cmd === "get_config").length;
    const before = configCalls();
    for (const event of ["process-started", "build-finished", "cache-size-updated", "log-line"]) {
      await act(async () => {
        shell.__dispatch(event, { appId: "a" });
        await new Promise((resolve) => setTimeout(resolve, 0));
      });
    }
    // "log-line" is not one of them.
    expect(configCalls() - before).toBe(3);
    act(() => started.page?.stop());
    started.page = undefined;
    expect(shell.listenerCount("process-started")).toBe(0);
  });
});

function PhaseProbe() {
  const update = useUpdateState();
  return <output aria-label="phase">{update.phase}</output>;
}

describe("update provider", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each<[string, string | null, boolean, number]>([
    ["popover inside the shell", "popover", true, 1],
    ["another window", "log", true, 0],
    ["unknown label", "inspector", true, 0],
    ["unreadable label", null, true, 0],
    ["popover outside the shell", "popover", false, 0],
  ])("%s: %s update checks", async (_case, label, inShell, checks) => {
    const shell = createFakeShell({ label, commands: { "plugin:updater|check": () => null } });
    if (inShell) window.__ORVEL__ = shell;
    else setFallbackShell(shell);
    const view = render(
      <UpdateProvider label={label}>
        <PhaseProbe />
      </UpdateProvider>,
    );
    await act(async () => {
      await vi.advanceTimersByTimeAsync(8_000);
    });
    expect(shell.calls.filter((c) => c.cmd === "plugin:updater|check")).toHaveLength(checks);
    expect(screen.getByLabelText("phase")).toHaveTextContent("idle");
    view.unmount();
  });
});
