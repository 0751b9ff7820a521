import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { ProcessSnapshot } from "../../src/api/types";
import { LogPanel, type LogPanelProps } from "../../src/features/logs/LogPanel";
import { createFakeShell } from "../../src/shell/fakeShell";
import { app } from "./fixtures";

const snap = (mode: "dev" | "prod", extra: Partial<ProcessSnapshot> = {}): ProcessSnapshot => ({
  appId: "web",
  mode,
  status: "stopped",
  pid: null,
  port: null,
  stats: { cpuPercent: 0, memoryBytes: 0, portOpen: false },
  hasError: false,
  lastExitCode: null,
  ...extra,
});

function renderPanel(props: Partial<LogPanelProps>) {
  const shell = createFakeShell({ commands: { get_logs: () => [], cursor_fix_error: () => null } });
  window.__ORVEL__ = shell;
  render(
    <LogPanel
      appId="web"
      app={app("web", { port: 3000 })}
      tab="dev"
      customTabs={[]}
      devSnapshot={snap("dev")}
      prodSnapshot={snap("prod")}
      building={false}
      appErrors={[]}
      apiKeySet={false}
      onTabChange={() => {}}
      onCloseCustomTab={() => {}}
      onClose={() => {}}
      {...props}
    />,
  );
  return shell;
}

describe("log panel header", () => {
  it.each<[string, Partial<LogPanelProps>, boolean]>([
    ["no key, an error", { devSnapshot: snap("dev", { hasError: true }) }, false],
    ["a key, no error", { apiKeySet: true }, false],
    ["a key, an error on another tab", { apiKeySet: true, prodSnapshot: snap("prod", { hasError: true }) }, false],
    ["a key and an error on this tab", { apiKeySet: true, devSnapshot: snap("dev", { hasError: true }) }, true],
  ])("Fix with %s", (_name, props, shown) => {
    renderPanel(props);
    expect(screen.queryByTitle("Fix with Cursor agent") != null).toBe(shown);
    expect(screen.queryByRole("img", { name: "Error detected" }) != null).toBe(props.devSnapshot?.hasError === true);
  });

  it("fixes the failed build's log while the prod server is down", async () => {
    const shell = renderPanel({ tab: "prod", apiKeySet: true, appErrors: ["build"] });
    expect(screen.getByText("Build is not running")).toBeInTheDocument();
    fireEvent.click(screen.getByTitle("Fix with Cursor agent"));
    await waitFor(() => expect(shell.calls.find((c) => c.cmd === "cursor_fix_error")?.args).toEqual({ appId: "web", mode: "build" }));
    expect(shell.calls.find((c) => c.cmd === "get_logs")?.args).toEqual({ appId: "web", mode: "build" });
  });

  it("shows the port, live stats and the localhost link while running", () => {
    renderPanel({ devSnapshot: snap("dev", { status: "running", port: 5173, stats: { cpuPercent: 12.5, memoryBytes: 2 * 1024 * 1024, portOpen: true } }) });
    expect(screen.getByText(":5173 · 12.5% · 2.0 MB")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Open localhost in browser" })).toHaveAttribute("title", "http://localhost:5173");
    expect(screen.getByText("Waiting for output…")).toBeInTheDocument();
  });
});
