import { act, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { LIVE_APPLY_INTERVAL_MS } from "../../src/features/logs/logModel";
import { LogWindow } from "../../src/features/logs/LogWindow";
import { createFakeShell } from "../../src/shell/fakeShell";

function shellWithLogs(stored: Record<string, Array<{ id: number; stream: string; text: string; timestamp: string }>>) {
  const shell = createFakeShell({
    label: "log",
    commands: {
      get_logs: ({ appId, mode }) => stored[`${appId}:${mode}`] ?? [],
      copy_logs_report: ({ appId, mode }) => `report ${appId} ${mode}`,
    },
  });
  window.__ORVEL__ = shell;
  return shell;
}

// jsdom lays nothing out, so the list draws no rows; its count of held lines is what is checked
// here (the drawn text is checked in the browser).
const heldLines = () => Number(screen.getByTestId("log-lines").dataset.lineCount);

/** An open live log of web (dev) whose animation frames run only when the test runs them. */
async function liveLogWithHeldFrames() {
  const frames: FrameRequestCallback[] = [];
  vi.spyOn(window, "requestAnimationFrame").mockImplementation((cb) => frames.push(cb));
  vi.spyOn(window, "cancelAnimationFrame").mockImplementation(() => {});
  const shell = shellWithLogs({});
  render(<LogWindow />);
  act(() => shell.__dispatch("open-log", { appId: "web", mode: "dev" }));
  await waitFor(() => expect(shell.listenerCount("log-line")).toBe(1));
  await waitFor(() => expect(shell.calls.some((c) => c.cmd === "get_logs")).toBe(true));
  frames.length = 0;
  return { shell, frames };
}

describe("log window", () => {
  it("follows open-log, appends only its own live lines, and reloads on a repeated open", async () => {
    const stored = { "web:prod": [{ id: 7, stream: "stdout", text: "built", timestamp: "2026-03-04T05:06:07+01:00" }] };
    const shell = shellWithLogs(stored);
    render(<LogWindow />);
    expect(screen.getByRole("heading", { name: "Log — … (dev)" })).toBeInTheDocument();
    await waitFor(() => expect(shell.listenerCount("open-log")).toBe(1));

    act(() => shell.__dispatch("open-log", { appId: "web", mode: "prod" }));
    await screen.findByRole("heading", { name: "Log — web (prod)" });
    await waitFor(() => expect(heldLines()).toBe(1));

    await waitFor(() => expect(shell.listenerCount("log-line")).toBe(1));
    act(() => {
      shell.__dispatch("log-line", { appId: "web", mode: "dev", stream: "stdout", text: "other mode" });
      shell.__dispatch("log-line", { appId: "api", mode: "prod", stream: "stdout", text: "other app" });
      shell.__dispatch("log-line", { appId: "web", mode: "prod", stream: "stderr", text: "own line" });
    });
    await waitFor(() => expect(heldLines()).toBe(2));

    stored["web:prod"] = [];
    const loads = shell.calls.filter((c) => c.cmd === "get_logs").length;
    act(() => shell.__dispatch("open-log", { appId: "web", mode: "prod" }));
    await waitFor(() => expect(shell.calls.filter((c) => c.cmd === "get_logs").length).toBe(loads + 1));
    await waitFor(() => expect(heldLines()).toBe(0));
  });

  it("appends a burst of live lines in one batch per animation frame", async () => {
    const { shell, frames } = await liveLogWithHeldFrames();

    act(() => {
      for (let i = 0; i < 6000; i++) shell.__dispatch("log-line", { appId: "web", mode: "dev", stream: "stdout", text: `line ${i}` });
    });
    // One frame was asked for, however many lines came.
    expect(frames).toHaveLength(1);
    act(() => frames.shift()!(performance.now()));
    // Cut one line at a time as the store does: 4000 at the 5001st, then 999 more.
    expect(heldLines()).toBe(4999);
  });

  it("holds lines that follow an apply closely back until the apply interval has passed", async () => {
    const clock = vi.spyOn(performance, "now").mockReturnValue(1000);
    const { shell, frames } = await liveLogWithHeldFrames();
    // The page's timers run on the test's clock, as performance.now does.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      const line = (text: string) => shell.__dispatch("log-line", { appId: "web", mode: "dev", stream: "stdout", text });

      act(() => line("first"));
      act(() => frames.shift()!(1000));
      expect(heldLines()).toBe(1);
      // The list's own frames (the scroll to the end) are not the ones counted here.
      frames.length = 0;

      clock.mockReturnValue(1010);
      act(() => {
        line("second");
        line("third");
      });
      // Still inside the interval: no frame until it has passed, then one for both lines.
      act(() => void vi.advanceTimersByTime(LIVE_APPLY_INTERVAL_MS - 10 - 1));
      expect(frames).toHaveLength(0);
      clock.mockReturnValue(1000 + LIVE_APPLY_INTERVAL_MS);
      act(() => void vi.advanceTimersByTime(1));
      expect(frames).toHaveLength(1);
      act(() => frames.shift()!(1000 + LIVE_APPLY_INTERVAL_MS));
      expect(heldLines()).toBe(3);
    } finally {
      vi.useRealTimers();
    }
  });
});
