// A failed action says why where the user acted, in the backend's own words.

import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { openPage, useBrowser } from "./harness";
import { groupApps, installBackend, makeApp, makeConfig, makeSummary, snapshot, type FakeBackend } from "./fixtures";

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

  test("a collapsed group's Start and a refused free command show their failure's text", async () => {
    const apps = [...groupApps("/src/shop", ["web", "api"]), makeApp("solo", { name: "solo" })];
    const state: FakeBackend = {
      config: makeConfig(apps, { showGroup: true, collapsedGroupIds: ["/src/shop"] }),
      summary: makeSummary({ totalApps: 3 }),
      snapshots: [],
    };
    const { page } = await openPage(session.browser, session.url, {
      width: 960,
      height: 640,
      setup: (s) => {
        installBackend(s, state);
        s.handle("get_logs", () => [])
          .handle("get_project_cache_size", () => null)
          .handle("process_start", ({ appId }) => {
            throw new Error(`Workspace not found: /src/shop/packages/${String(appId).replace("shop-", "")}`);
          })
          .handle("process_run_custom", () => {
            throw new Error("Workspace not found: /home/dev/solo");
          });
      },
    });
    page.setDefaultTimeout(10_000);
    const group = page.getByRole("region", { name: "shop" });
    await group.getByRole("button", { name: "Start" }).click();
    await group.getByRole("alert").getByText(/^Workspace not found: \/src\/shop\/packages\/(web|api)$/).waitFor();

    await page.locator('[role=listitem][data-app-id="solo"]').getByRole("button", { name: "More options" }).click();
    await page.getByRole("menuitem", { name: "Custom command", exact: true }).click();
    await page.getByRole("dialog", { name: "solo" }).getByLabel("Command").fill("npm run lint");
    await page.getByRole("dialog", { name: "solo" }).getByLabel("Command").press("Enter");
    const panel = page.getByRole("complementary", { name: "Log panel" });
    await panel.getByRole("alert").getByText("Workspace not found: /home/dev/solo", { exact: true }).waitFor();
    await panel.getByRole("tab", { name: /npm run lint/ }).getByLabel("Error").waitFor();
  });

  test("a tile's double-click start and its menu's Start show a refused start's text", async () => {
    const state: FakeBackend = { config: makeConfig([makeApp("web", { name: "web" })], { viewMode: "icons" }), summary: makeSummary({ totalApps: 1 }), snapshots: [] };
    const { page, shell } = await openPage(session.browser, session.url, {
      width: 480,
      height: 640,
      setup: (s) => {
        installBackend(s, state);
        s.handle("get_project_cache_size", () => null).handle("process_start", () => {
          throw new Error("Workspace not found: /home/dev/web");
        });
      },
    });
    page.setDefaultTimeout(10_000);
    const tile = page.locator('[role=listitem][data-app-id="web"]');
    await tile.dblclick();
    await tile.getByRole("alert").getByText("Workspace not found: /home/dev/web", { exact: true }).waitFor();

    await tile.click({ button: "right" });
    const menu = page.getByRole("menu", { name: "Actions for web" });
    await menu.getByRole("menuitem", { name: "Start", exact: true }).click();
    await shell.waitForCalls("process_start", 2);
    await menu.getByRole("alert").getByText("Workspace not found: /home/dev/web", { exact: true }).waitFor();
  });
});
