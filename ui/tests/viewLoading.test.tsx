import { act, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { makeConfig, makeSummary } from "../browser-tests/fixtures";
import { createFakeShell } from "../src/shell/fakeShell";
import { startPage, type StartedPage } from "../src/start";

// Which window views' scripts the page has run, in order: each mock runs its factory when its
// module is first imported, statically or not.
const ran = vi.hoisted(() => [] as string[]);
vi.mock("../src/views/LogWindow", async (original) => {
  ran.push("log");
  return original();
});
vi.mock("../src/views/SettingsWindow", async (original) => {
  ran.push("settings");
  return original();
});
vi.mock("../src/views/PortsWindow", async (original) => {
  ran.push("ports");
  return original();
});

function shellOf(label: string) {
  return createFakeShell({
    label,
    commands: {
      get_config: () => ({ ...makeConfig([]), portRegistry: { min: 30000, max: 39999, reserved: [], enabled: true } }),
      get_monitoring_state: () => ({ summary: makeSummary(), snapshots: [] }),
      "plugin:window|set_background_color": () => null,
    },
  });
}

describe("each window runs only its own view's script", () => {
  let page: StartedPage | undefined;
  beforeEach(() => {
    document.body.innerHTML = '<div id="root"></div>';
  });
  afterEach(() => {
    act(() => page?.stop());
    page = undefined;
  });

  it("the popover runs none of the other windows' views, and each other window runs only its own", async () => {
    const steps: [string, string, string[]][] = [
      ["popover", "Orvel Launcher", []],
      ["settings", "App settings", ["settings"]],
      ["ports", "Auto port allocation", ["settings", "ports"]],
      ["log", "Log — … (dev)", ["settings", "ports", "log"]],
    ];
    for (const [label, heading, expected] of steps) {
      act(() => page?.stop());
      document.body.innerHTML = '<div id="root"></div>';
      window.__ORVEL__ = shellOf(label);
      await act(async () => {
        page = startPage(window);
        await page.ready;
      });
      expect(await screen.findByRole("heading", { name: heading })).toBeInTheDocument();
      expect(ran).toEqual(expected);
    }
  });
});
