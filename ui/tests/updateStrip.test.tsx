import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createFakeShell } from "../src/shell/fakeShell";
import { UpdateProvider } from "../src/update/UpdateProvider";
import { UpdateStrip } from "../src/update/UpdateStrip";
import { FIRST_CHECK_DELAY_MS } from "../src/update/updateController";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function mount(label: string) {
  render(
    <UpdateProvider label={label}>
      <UpdateStrip />
    </UpdateProvider>,
  );
}

describe("update strip through the shell's updater", () => {
  it("shows the download's progress from the shell's events, then the restart", async () => {
    let finish!: () => void;
    const shell = createFakeShell({
      label: "popover",
      commands: {
        "plugin:updater|check": () => ({ version: "0.2.0", currentVersion: "0.1.3", date: null, body: null }),
        "plugin:updater|download_and_install": () => new Promise<null>((done) => (finish = () => done(null))),
        "plugin:process|restart": () => null,
      },
    });
    window.__ORVEL__ = shell;
    mount("popover");
    expect(screen.queryByRole("status")).toBeNull();

    await act(() => vi.advanceTimersByTimeAsync(FIRST_CHECK_DELAY_MS));
    expect(screen.getByRole("status")).toHaveTextContent("Downloading v0.2.0…");
    expect(shell.listenerCount("shell:updater-progress")).toBe(1);

    act(() => {
      shell.__dispatch("shell:updater-progress", { event: "started", contentLength: 400 });
      shell.__dispatch("shell:updater-progress", { event: "progress", chunkLength: 101 });
    });
    expect(screen.getByRole("status")).toHaveTextContent("Downloading v0.2.0… 25%");
    // The name carries the text too: WebKitGTK's accessibility tree shows a status by its name only.
    expect(screen.getByRole("status", { name: "Downloading v0.2.0… 25%" })).toBeInTheDocument();

    await act(async () => finish());
    expect(screen.getByRole("status", { name: "v0.2.0 ready" })).toHaveTextContent("v0.2.0 ready");
    // The subscription ends with the download.
    expect(shell.listenerCount("shell:updater-progress")).toBe(0);
    fireEvent.click(screen.getByRole("button", { name: "Restart to update" }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(shell.calls.map((c) => c.cmd)).toEqual([
      "plugin:updater|check",
      "plugin:updater|download_and_install",
      "plugin:process|restart",
    ]);
  });

  it("checks nothing outside the popover", async () => {
    const shell = createFakeShell({ label: "log", commands: {} });
    window.__ORVEL__ = shell;
    mount("log");
    await act(() => vi.advanceTimersByTimeAsync(FIRST_CHECK_DELAY_MS * 2));
    expect(shell.calls).toEqual([]);
  });
});
