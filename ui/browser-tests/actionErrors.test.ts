// A failed action says why where the user acted, in the backend's own words.

import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { openPage, useBrowser } from "./harness";
import { installBackend, makeApp, makeConfig, makeSummary, snapshot, type FakeBackend } from "./fixtures";

const session = useBrowser(beforeAll, afterAll);

describe("failed actions in the popover", () => {
  test("the log panel's Terminal and folder buttons, and a row's Start, show their failure's text", async () => {
    const state: FakeBackend = {
      config: makeConfig([makeApp("web", { name: "web" }), makeApp("api", { name: "api" })]),
      summary: makeSummary({ totalApps: 2 }),
      snapshots: [snapshot("web", "dev", { status: "stopped", pid: null })],
    };
    const { page } = await openPage(session.browser, session.url, {
      width: 960,
      height: 640,
      setup: (s) => {
        installBackend(s, state);
        s.handle("get_logs", () => [])
          .handle("open_terminal", () => {
            throw new Error("Failed to open Terminal: no terminal program found");
          })
          .handle("plugin:opener|open_path", () => {
            throw new Error("No application knows how to open /home/dev/web");
          })
          .handle("process_start", () => {
            throw new Error("Workspace not found: /home/dev/api");
          });
      },
    });
    page.setDefaultTimeout(10_000);
    const panel = page.getByRole("complementary", { name: "Log panel" });
    await page.locator('[role=listitem][data-app-id="web"]').click({ position: { x: 60, y: 10 } });

    await panel.getByRole("button", { name: "Open in Terminal" }).click();
    // The backend's text already names the action; it is not said twice.
    await panel.getByRole("alert").getByText("Failed to open Terminal: no terminal program found", { exact: true }).waitFor();
    await panel.getByRole("button", { name: "Open project folder" }).click();
    await panel.getByRole("alert").getByText("Failed to open project folder: No application knows how to open /home/dev/web", { exact: true }).waitFor();
    expect(await panel.getByRole("alert").count()).toBe(1);

    const api = page.locator('[role=listitem][data-app-id="api"]');
    await api.getByRole("button", { name: "Start" }).click();
    await api.getByRole("alert").getByText("Workspace not found: /home/dev/api", { exact: true }).waitFor();
  });
});
