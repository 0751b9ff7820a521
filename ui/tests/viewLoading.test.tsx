import { act, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { startPage } from "../src/start";
import { pageShell, stopsStartedPages } from "./startedPage";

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

const shellOf = (label: string) => pageShell(label);

describe("each window runs only its own view's script", () => {
  const started = stopsStartedPages();

  it("the popover runs none of the other windows' views, and each other window runs only its own", async () => {
    const steps: [string, string, string[]][] = [
      ["popover", "Orvel Launcher", []],
      ["settings", "App settings", ["settings"]],
      ["ports", "Auto port allocation", ["settings", "ports"]],
      ["log", "Log — … (dev)", ["settings", "ports", "log"]],
    ];
    for (const [label, heading, expected] of steps) {
      act(() => started.page?.stop());
      document.body.innerHTML = '<div id="root"></div>';
      window.__ORVEL__ = shellOf(label);
      await act(async () => {
        started.page = startPage(window);
        await started.page.ready;
      });
      expect(await screen.findByRole("heading", { name: heading })).toBeInTheDocument();
      expect(ran).toEqual(expected);
    }
  });
});
