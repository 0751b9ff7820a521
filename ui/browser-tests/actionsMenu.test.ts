import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Locator, Page } from "playwright-core";
import type { AppEntry } from "../src/api/types";
import { openPage, useBrowser, type StandInShell } from "./harness";
import { groupApps, installBackend, makeApp, makeConfig, makeSummary, snapshot, type FakeBackend } from "./fixtures";

const session = useBrowser(beforeAll, afterAll);

async function open(
  state: FakeBackend,
  setup?: (shell: StandInShell, state: FakeBackend) => void,
  size = { width: 480, height: 640 },
): Promise<{ page: Page; shell: StandInShell }> {
  const opened = await openPage(session.browser, session.url, {
    ...size,
    setup: (s) => {
      installBackend(s, state);
      s.handle("get_project_cache_size", () => 1.5 * 1024 * 1024);
      setup?.(s, state);
    },
  });
  // A missing element fails the step with its name instead of the whole test's time-out.
  opened.page.setDefaultTimeout(10_000);
  return opened;
}

const row = (page: Page, appId: string) => page.locator(`[role=listitem][data-app-id="${appId}"]`);
const menu = (page: Page) => page.getByRole("menu", { name: /^Actions for / });

async function openMenu(page: Page, appId: string) {
  await row(page, appId).getByRole("button", { name: "More options" }).click();
  await menu(page).waitFor();
  return menu(page);
}

describe("app actions menu", () => {
  test("the keyboard: the opened menu has the focus, arrows move between items, Escape gives the focus back to its button", async () => {
    const state: FakeBackend = { config: makeConfig([makeApp("web", { name: "Web" })]), summary: makeSummary(), snapshots: [] };
    const { page } = await open(state);
    const focused = () => page.evaluate(() => document.activeElement?.textContent?.trim() ?? "");
    const focusedLabel = () => page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? "");
    const holdsFocus = (locator: Locator) => locator.evaluate((el) => el.contains(document.activeElement));

    // The row's menu, opened from its button with the keyboard and with the pointer.
    const button = row(page, "web").getByRole("button", { name: "More options" });
    await button.focus();
    await page.keyboard.press("Enter");
    await menu(page).waitFor();
    await expect.poll(focused).toBe("Restart");
    await page.keyboard.press("ArrowDown");
    await expect.poll(focused).toMatch(/^Clear cache/);
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("ArrowUp");
    // Round from the first item to the last.
    await expect.poll(focused).toBe("Remove");
    await page.keyboard.press("Home");
    await expect.poll(focused).toBe("Restart");
    await page.keyboard.press("Escape");
    await expect.poll(() => menu(page).count()).toBe(0);
    await expect.poll(focusedLabel).toBe("More options");
    expect(await holdsFocus(row(page, "web"))).toBe(true);

    await button.click();
    await menu(page).waitFor();
    await expect.poll(focused).toBe("Restart");
    // Tab stays with the menu's own controls instead of walking the page behind it first.
    await page.keyboard.press("Tab");
    expect(await holdsFocus(menu(page))).toBe(true);
    await page.keyboard.press("Escape");
    await expect.poll(() => menu(page).count()).toBe(0);
    expect(await holdsFocus(row(page, "web"))).toBe(true);

    // The toolbar's menu does the same.
    const toolbar = page.locator("header").getByRole("button", { name: "More options" });
    await toolbar.click();
    const toolbarMenu = page.getByRole("menu", { name: "More options" });
    await toolbarMenu.waitFor();
    await expect.poll(focused).toBe("Scan folder");
    await page.keyboard.press("ArrowDown");
    await expect.poll(focused).toBe("Show group");
    await page.keyboard.press("End");
    await expect.poll(focused).toBe("Quit");
    await page.keyboard.press("ArrowDown");
    await expect.poll(focused).toBe("Scan folder");
    await page.keyboard.press("Escape");
    await expect.poll(() => toolbarMenu.count()).toBe(0);
    expect(await toolbar.evaluate((el) => el === document.activeElement)).toBe(true);
  });

  test("opens under the pointer, kept 8 px inside a small window, and closes on Escape or a press outside", async () => {
    const state: FakeBackend = { config: makeConfig([makeApp("web", { name: "Web" })]), summary: makeSummary(), snapshots: [] };
    const { page } = await open(state, undefined, { width: 360, height: 480 });
    const web = row(page, "web");
    await web.waitFor();
    const rowBox = (await web.boundingBox())!;
    await page.mouse.click(rowBox.x + rowBox.width - 4, rowBox.y + rowBox.height - 4, { button: "right" });
    await menu(page).waitFor();
    const box = (await menu(page).boundingBox())!;
    // Near the bottom-right corner: at most window - 168 - 8 across, and the whole menu inside by 8 px.
    expect(box.x).toBeLessThanOrEqual(360 - 168 - 8);
    expect(box.y).toBeLessThanOrEqual(480 - 420 - 8);
    expect(box.x).toBeGreaterThanOrEqual(8);
    expect(box.y).toBeGreaterThanOrEqual(8);
    expect(box.x + box.width).toBeLessThanOrEqual(360 - 8);
    expect(box.y + box.height).toBeLessThanOrEqual(480 - 8);
    await page.keyboard.press("Escape");
    await expect.poll(() => menu(page).count()).toBe(0);

    await openMenu(page, "web");
    await page.mouse.click(5, 470);
    await expect.poll(() => menu(page).count()).toBe(0);
  });

  test("restart and settings wait for their command and refresh; clear cache shows the size and follows updates", async () => {
    const state: FakeBackend = { config: makeConfig([makeApp("web", { name: "Web", preferredMode: "prod" })]), summary: makeSummary(), snapshots: [] };
    let size: number | null = 1.5 * 1024 * 1024;
    const { page, shell } = await open(state, (s) =>
      s
        .handle("process_restart", () => ({ appId: "web", mode: "prod", status: "starting", pid: null, hasError: false, lastExitCode: null }))
        .handle("show_settings_window", () => null)
        .handle("get_project_cache_size", () => size),
    );
    let actions = await openMenu(page, "web");
    await actions.getByRole("menuitem", { name: "Clear cache (1.5 MB)" }).waitFor();
    expect(shell.callsOf("get_project_cache_size")[0]).toEqual({ appId: "web", mode: "prod" });
    size = null;
    await shell.emit("cache-size-updated");
    await actions.getByRole("menuitem", { name: "Clear cache", exact: true }).waitFor();

    const refreshes = shell.callsOf("get_config").length;
    await actions.getByRole("menuitem", { name: "Restart" }).click();
    expect((await shell.waitForCalls("process_restart"))[0]).toEqual({ appId: "web", mode: "prod" });
    await expect.poll(() => menu(page).count()).toBe(0);
    await shell.waitForCalls("get_config", refreshes + 1);

    actions = await openMenu(page, "web");
    await actions.getByRole("menuitem", { name: "Settings" }).click();
    expect((await shell.waitForCalls("show_settings_window"))[0]).toEqual({ appId: "web" });
    await expect.poll(() => menu(page).count()).toBe(0);
  });

  test("a failed restart leaves the menu open with the backend's text", async () => {
    const state: FakeBackend = { config: makeConfig([makeApp("web")]), summary: makeSummary(), snapshots: [] };
    const { page, shell } = await open(state, (s) =>
      s.handle("process_restart", () => {
        throw new Error("App not found");
      }),
    );
    const actions = await openMenu(page, "web");
    await actions.getByRole("menuitem", { name: "Restart" }).click();
    await shell.waitForCalls("process_restart");
    await actions.getByRole("alert").getByText("App not found", { exact: true }).waitFor();
    expect(await menu(page).count()).toBe(1);
  });

  test("error items show with an error; Fix only with an editor key", async () => {
    const apps = [makeApp("web", { name: "Web" })];
    const failing = [snapshot("web", "dev", { status: "stopped", hasError: true })];
    for (const apiKeySet of [false, true]) {
      const config = makeConfig(apps);
      config.cursor.apiKeySet = apiKeySet;
      const state: FakeBackend = { config, summary: makeSummary(), snapshots: failing };
      const { page, shell } = await open(state, (s) =>
        s.handle("copy_logs_report", () => "report text").handle("cursor_fix_error", () => null),
      );
      const actions = await openMenu(page, "web");
      await actions.getByRole("menuitem", { name: "Copy error report" }).waitFor();
      expect(await actions.getByRole("menuitem", { name: "Fix with Cursor" }).count()).toBe(apiKeySet ? 1 : 0);
      if (apiKeySet) {
        await actions.getByRole("menuitem", { name: "Fix with Cursor" }).click();
        expect((await shell.waitForCalls("cursor_fix_error"))[0]).toEqual({ appId: "web", mode: "dev" });
      }
      await page.context().close();
    }
  });

  test("saved commands run by id and stay marked running until they finish", async () => {
    const state: FakeBackend = {
      config: makeConfig([makeApp("web", { customCommands: [{ id: "c1", label: "Lint", command: "npm run lint" }] })]),
      summary: makeSummary(),
      snapshots: [],
    };
    const { page, shell } = await open(state, (s) => s.handle("process_run_custom", () => null));
    let actions = await openMenu(page, "web");
    await actions.getByRole("menuitem", { name: "Lint", exact: true }).click();
    expect((await shell.waitForCalls("process_run_custom"))[0]).toEqual({ appId: "web", customId: "c1", command: null });
    await shell.emit("custom-command-started", { appId: "web", customId: "c1", command: "npm run lint" });
    // Started while the menu was closed: the next menu still knows.
    actions = await openMenu(page, "web");
    const running = actions.getByRole("menuitem", { name: "Lint…" });
    await running.waitFor();
    expect(await running.isDisabled()).toBe(true);
    await shell.emit("custom-command-finished", { appId: "web", customId: "c1", exitCode: 0 });
    await expect.poll(() => actions.getByRole("menuitem", { name: "Lint", exact: true }).isDisabled()).toBe(false);
  });

  test("the run-command dialog runs a trimmed command on Enter and closes", async () => {
    const state: FakeBackend = { config: makeConfig([makeApp("web", { name: "Web" })]), summary: makeSummary(), snapshots: [] };
    const { page, shell } = await open(state, (s) => s.handle("process_run_custom", () => null));
    const actions = await openMenu(page, "web");
    await actions.getByRole("menuitem", { name: "Custom command", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Web" });
    const field = dialog.getByLabel("Command");
    await expect.poll(() => field.evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await dialog.getByRole("button", { name: "Run" }).isDisabled()).toBe(true);
    await field.fill("   ");
    await field.press("Enter");
    expect(shell.callsOf("process_run_custom")).toHaveLength(0);
    await field.fill("  git status  ");
    await field.press("Enter");
    const [call] = await shell.waitForCalls("process_run_custom");
    expect(call.appId).toBe("web");
    expect(call.command).toBe("git status");
    expect(call.customId).toMatch(/^[0-9a-f-]{36}$/);
    await expect.poll(() => dialog.count()).toBe(0);
  });

  test("the custom commands dialog offers package scripts and saves the checked and custom rows", async () => {
    const app = makeApp("web", {
      name: "Web",
      devCommand: "npm run dev",
      customCommands: [
        { id: "s1", label: "Lint it", command: "npm run lint" },
        { id: "s2", label: "Pull", command: "git pull" },
      ],
    });
    const state: FakeBackend = { config: makeConfig([app]), summary: makeSummary(), snapshots: [] };
    let failSave = true;
    const { page, shell } = await open(state, (s, st) => {
      s.handle("list_script_recommendations_cmd", () => [
        { key: "dev", command: "npm run dev" },
        { key: "lint", command: "npm run lint" },
        { key: "test", command: "npm run test" },
      ]);
      s.handle("update_app", ({ app: next }) => {
        if (failSave) {
          failSave = false;
          throw new Error("disk full");
        }
        st.config = { ...st.config, apps: [next as AppEntry] };
        return st.config;
      });
    });
    const actions = await openMenu(page, "web");
    await actions.getByRole("menuitem", { name: "Manage custom commands…" }).click();
    const dialog = page.getByRole("dialog", { name: "Web" });
    await dialog.getByLabel("Enable Lint it").waitFor();
    expect(shell.callsOf("list_script_recommendations_cmd")[0]).toEqual({ projectPath: "/home/dev/web" });
    expect(await dialog.getByLabel("Enable dev").count()).toBe(0);
    expect(await dialog.getByLabel("Enable Lint it").isChecked()).toBe(true);

    await dialog.getByLabel("Enable test").check();
    await dialog.getByRole("button", { name: "Add custom command" }).click();
    const labels = dialog.getByPlaceholder("Label");
    const commands = dialog.getByPlaceholder("pnpm deploy");
    await labels.last().fill(" Again ");
    await commands.last().fill("git pull");
    await dialog.getByLabel("Enable Lint it").uncheck();

    await dialog.getByRole("button", { name: "Save" }).click();
    await shell.waitForCalls("update_app");
    // The first save failed: the dialog stays with its rows.
    await dialog.getByLabel("Enable test").waitFor();
    expect(await dialog.getByLabel("Enable test").isChecked()).toBe(true);
    await dialog.getByRole("button", { name: "Save" }).click();
    await expect.poll(() => dialog.count()).toBe(0);
    const saved = (shell.callsOf("update_app")[1].app as AppEntry).customCommands;
    expect(saved.map((c) => [c.label, c.command])).toEqual([
      ["test", "npm run test"],
      ["Pull", "git pull"],
    ]);
    expect(saved[1].id).toBe("s2");
  });

  test("the autostart switch keeps the menu open; move to group and remove reach the list", async () => {
    const grouped = groupApps("/home/dev/mono", ["a", "b"]);
    const state: FakeBackend = { config: makeConfig([makeApp("web", { name: "Web" }), ...grouped]), summary: makeSummary(), snapshots: [] };
    const { page, shell } = await open(state, (s, st) =>
      s.handle("set_app_autostart", ({ enabled }) => {
        st.config = { ...st.config, apps: st.config.apps.map((a) => (a.id === "web" ? { ...a, autoStartDev: enabled as boolean } : a)) };
        return st.config;
      }),
    );
    const actions = await openMenu(page, "web");
    await actions.getByRole("switch", { name: "Auto start dev" }).click();
    expect((await shell.waitForCalls("set_app_autostart"))[0]).toEqual({ appId: "web", mode: "dev", enabled: true });
    await expect.poll(() => actions.getByRole("switch", { name: "Auto start dev" }).getAttribute("aria-checked")).toBe("true");
    expect(await menu(page).count()).toBe(1);

    await actions.getByRole("menuitem", { name: /Move to group ▸/ }).click();
    expect(await actions.getByRole("menuitem", { name: "Ungrouped" }).count()).toBe(0);
    await actions.getByRole("menuitem", { name: "mono" }).click();
    const moved = (await shell.waitForCalls("update_app"))[0].app as AppEntry;
    expect([moved.groupId, moved.groupLabel]).toEqual(["/home/dev/mono", "mono"]);
    await expect.poll(() => menu(page).count()).toBe(0);

    const question = new Promise<string>((resolve) =>
      page.once("dialog", (dialog) => {
        resolve(dialog.message());
        void dialog.dismiss();
      }),
    );
    await (await openMenu(page, "mono-a")).getByRole("menuitem", { name: "Remove" }).click();
    expect(await question).toBe('Remove "a" from the launcher? Running processes will be stopped.');
    expect(shell.callsOf("remove_app")).toHaveLength(0);
  });

  test("a tile's menu adds its mode row and quick actions", async () => {
    const state: FakeBackend = {
      config: makeConfig([makeApp("web", { name: "Web", port: 5173, preferredMode: "prod" })], { viewMode: "icons" }),
      summary: makeSummary(),
      snapshots: [],
    };
    const { page, shell } = await open(state, (s, st) =>
      s
        .handle("process_start", ({ appId, mode }) => {
          st.snapshots = [snapshot(appId as string, mode as "prod", { port: 5173, stats: { cpuPercent: 1, memoryBytes: 1, portOpen: true } })];
          return { appId, mode, status: "starting", pid: null, hasError: false, lastExitCode: null };
        })
        .handle("process_build", () => null),
    );
    const tile = page.locator('[data-app-id="web"]');
    await tile.click({ button: "right" });
    let actions = menu(page);
    const modes = actions.getByRole("radiogroup", { name: "Dev or prod mode" });
    expect(await modes.getByRole("radio", { name: "prod" }).getAttribute("aria-checked")).toBe("true");
    // Prod is not running, so the mode row offers the build; the quick actions do not repeat it.
    expect(await actions.getByRole("menuitem", { name: "Build", exact: true }).count()).toBe(1);
    const browserItem = actions.getByRole("menuitem", { name: "Open in browser (not running)" });
    expect(await browserItem.isDisabled()).toBe(true);
    await actions.getByRole("menuitem", { name: "Start", exact: true }).click();
    expect((await shell.waitForCalls("process_start"))[0]).toEqual({ appId: "web", mode: "prod" });
    await expect.poll(() => menu(page).count()).toBe(0);

    await tile.click({ button: "right" });
    actions = menu(page);
    await actions.getByRole("menuitem", { name: "Stop", exact: true }).waitFor();
    const browse = actions.getByRole("menuitem", { name: "Open in browser", exact: true });
    expect(await browse.getAttribute("title")).toBe("http://localhost:5173");
    await browse.click();
    expect((await shell.waitForCalls("plugin:opener|open_url"))[0]).toEqual({ url: "http://localhost:5173" });
  });
});
