import { act, fireEvent, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { startPage } from "../src/start";
import { pageShell, stopsStartedPages } from "./startedPage";

// Which of the popover's dialogs' scripts the page has run: each mock runs its factory when its
// module is first imported, statically or not.
const ran = vi.hoisted(() => [] as string[]);
vi.mock("../src/features/wizard/AddAppWizard", async (original) => {
  ran.push("wizard");
  return original();
});
vi.mock("../src/features/import/BulkImport", async (original) => {
  ran.push("bulk import");
  return original();
});
vi.mock("../src/features/cursor/SetupCursorDialog", async (original) => {
  ran.push("editor setup");
  return original();
});
vi.mock("../src/features/actions/AppActionsMenu", async (original) => {
  ran.push("actions menu");
  return original();
});
vi.mock("../src/features/resources/ClearCacheDialog", async (original) => {
  ran.push("clear cache");
  return original();
});

describe("the popover's dialogs", () => {
  const started = stopsStartedPages();

  it("are not loaded with the page, and one opens on its first press", async () => {
    window.__ORVEL__ = pageShell("popover");
    await act(async () => {
      started.page = startPage(window);
      await started.page.ready;
    });
    expect(await screen.findByText("No apps registered")).toBeInTheDocument();
    expect(ran).toEqual([]);

    fireEvent.click(screen.getByRole("button", { name: "Add your first app" }));
    // The dialog's first import compiles its module graph, which takes a while on a loaded machine.
    expect(await screen.findByRole("dialog", {}, { timeout: 10_000 })).toBeInTheDocument();
    expect(ran).toEqual(["wizard"]);
  });
});
