// What a user can read on Linux, where the views are painted without compositing: floating
// surfaces hide what lies under them, popups stay inside the window, filled buttons keep their
// text legible in both schemes (5:1 and better), a running app keeps its name, and headers start at the edge.

import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { openPage, useBrowser, type OpenOptions, type StandInShell } from "./harness";
import { backgroundAlpha, filledButtonContrasts, settled } from "./colours";
import { installBackend, makeApp, makeConfig, makeSummary, snapshot, type FakeBackend } from "./fixtures";

const session = useBrowser(beforeAll, afterAll);
const SCHEMES = ["light", "dark"] as const;

async function open(state: FakeBackend, options: OpenOptions = {}, setup?: (shell: StandInShell) => void): Promise<{ page: Page; shell: StandInShell }> {
  const opened = await openPage(session.browser, session.url, {
    ...options,
    setup: (s) => {
      installBackend(s, state);
      s.handle("get_project_cache_size", () => 2 * 1024 * 1024)
        .handle("get_project_cache_entries", () => [{ relPath: "node_modules", path: "/home/dev/web/node_modules", bytes: 2 * 1024 * 1024 }])
        .handle("copy_logs_report", () => "report")
        .handle("get_logs", () => []);
      setup?.(s);
    },
  });
  opened.page.setDefaultTimeout(10_000);
  return opened;
}

/** Three apps: one stopped, one running, one that failed; the summary gives the cache card a size. */
function threeApps(): FakeBackend {
  const config = makeConfig([
    makeApp("web", { name: "web", port: 3000 }),
    makeApp("api", { name: "api", port: 3001 }),
    makeApp("docs", { name: "docs" }),
  ]);
  config.cursor.apiKeySet = true;
  return {
    config,
    summary: makeSummary({ totalApps: 3, runningCount: 1, totalCacheBytes: 6 * 1024 * 1024 }),
    snapshots: [
      snapshot("api", "dev", { port: 3001, stats: { cpuPercent: 3.2, memoryBytes: 80 * 1024 * 1024, portOpen: true } }),
      snapshot("docs", "dev", { status: "stopped", hasError: true, lastExitCode: 1 }),
    ],
  };
}

const row = (page: Page, appId: string) => page.locator(`[role=listitem][data-app-id="${appId}"]`);
const toolbarButton = (page: Page) => page.getByRole("banner").getByRole("button", { name: "More options" });

describe("floating surfaces", () => {
  test.each(SCHEMES)("menus, dialogs and sheets have opaque backgrounds (%s)", async (colorScheme) => {
    const { page } = await open(threeApps(), { colorScheme, width: 480, height: 640 });
    const opaque = async (what: string, selector: string) => {
      await page.locator(selector).first().waitFor();
      await settled(page);
      const alphas = await backgroundAlpha(page, selector);
      expect(alphas.length, what).toBeGreaterThan(0);
      expect(alphas.every((alpha) => alpha === 1), `${what}: ${alphas}`).toBe(true);
    };

    await row(page, "web").click({ button: "right" });
    await opaque("actions menu", "[role=menu]");
    await page.getByRole("menuitem", { name: "Custom command", exact: true }).click();
    await opaque("run-command sheet", "[role=dialog]");
    await page.getByRole("dialog").getByRole("button", { name: "Cancel" }).click();

    await row(page, "web").click({ button: "right" });
    await page.getByRole("menuitem", { name: /^Clear cache/ }).click();
    await opaque("clear-cache dialog", "[role=alertdialog]");
    await page.getByRole("button", { name: "Cancel" }).click();

    await page.locator('[data-metric="cache"]').click({ button: "right" });
    await opaque("cache menu", "[role=menu]");
    await page.keyboard.press("Escape");

    await toolbarButton(page).click();
    await opaque("toolbar menu", "[role=menu]");
    await page.getByRole("menuitem", { name: "Scan folder" }).click();
    await opaque("bulk import", "[role=dialog]");
    await page.getByRole("dialog").getByRole("button", { name: "✕" }).click();

    await page.getByRole("button", { name: "Add app" }).click();
    await opaque("add-app wizard", "[role=dialog]");
  });
});

describe("popups stay inside the window", () => {
  const inside = async (page: Page, what: string) => {
    const menu = page.getByRole("menu");
    await menu.waitFor();
    const box = (await menu.boundingBox())!;
    const viewport = page.viewportSize()!;
    expect(box.x, what).toBeGreaterThanOrEqual(0);
    expect(box.y, what).toBeGreaterThanOrEqual(0);
    expect(box.x + box.width, what).toBeLessThanOrEqual(viewport.width);
    expect(box.y + box.height, what).toBeLessThanOrEqual(viewport.height);
    await page.keyboard.press("Escape");
    await expect.poll(() => menu.count()).toBe(0);
  };
  // Rounded corners do not take clicks at their very tip: aim 4 px in.
  const corners = (box: { x: number; y: number; width: number; height: number }) => ({
    "top left": [box.x + 4, box.y + 4],
    "top right": [box.x + box.width - 4, box.y + 4],
    "bottom left": [box.x + 4, box.y + box.height - 4],
    "bottom right": [box.x + box.width - 4, box.y + box.height - 4],
  });

  test("the Cache card's menu, right-clicked at each corner of the card in a short window", async () => {
    // The strip is the lowest thing in a window this short, so the card's corners touch the
    // window's right and bottom edges.
    const { page } = await open(threeApps(), { width: 360, height: 150 });
    const cache = page.locator('[data-metric="cache"]');
    await cache.waitFor();
    for (const [corner, [x, y]] of Object.entries(corners((await cache.boundingBox())!))) {
      await page.mouse.click(x, y, { button: "right" });
      await expect(page.getByRole("menuitem", { name: "Clear all cache" }).innerText()).resolves.toBe("Clear all cache");
      await inside(page, `cache menu at the card's ${corner}`);
    }
  });

  test("the actions menu, right-clicked near each edge of the window", async () => {
    const { page } = await open(threeApps(), { width: 360, height: 420 });
    await row(page, "docs").waitFor();
    const first = (await row(page, "web").boundingBox())!;
    const last = (await row(page, "docs").boundingBox())!;
    const points: Record<string, [number, number]> = {
      left: [first.x + 1, first.y + first.height / 2],
      right: [first.x + first.width - 1, first.y + first.height / 2],
      top: [first.x + first.width / 2, first.y + 1],
      bottom: [first.x + first.width / 2, last.y + last.height - 1],
    };
    for (const [edge, [x, y]] of Object.entries(points)) {
      await page.mouse.click(x, y, { button: "right" });
      await inside(page, `actions menu near the ${edge} edge`);
    }
  });
});

describe("filled buttons", () => {
  // Every filled button the view shows, measured from its computed colours.
  const MIN_CONTRAST = 5;
  const legible = async (page: Page, view: string) => {
    const buttons = await filledButtonContrasts(page);
    expect(buttons.length, `${view} has filled buttons`).toBeGreaterThan(0);
    for (const button of buttons) expect(button.ratio, `${view}: "${button.text}"${button.disabled ? " (disabled)" : ""}`).toBeGreaterThanOrEqual(MIN_CONTRAST);
    return buttons;
  };

  test.each(SCHEMES)("the popover's Start, Stop, Add app, Fix and dialog buttons reach 5:1 (%s)", async (colorScheme) => {
    const state = threeApps();
    // A starting app's button is disabled: it must stay readable too.
    state.config.apps.push(makeApp("boot", { name: "boot" }));
    state.snapshots.push(snapshot("boot", "dev", { status: "starting" }));
    const { page } = await open(state, { colorScheme, width: 960, height: 640 });
    await row(page, "boot").waitFor();
    await row(page, "docs").click();
    await page.getByRole("button", { name: "Fix" }).waitFor();
    const texts = (await legible(page, `popover (${colorScheme})`)).map((b) => `${b.text}${b.disabled ? " (disabled)" : ""}`);
    expect(texts).toEqual(expect.arrayContaining(["Start", "Stop", "Stop (disabled)", "Add app", "Fix"]));

    await row(page, "web").click({ button: "right" });
    await page.getByRole("menuitem", { name: /^Clear cache/ }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Clear cache" }).waitFor();
    await legible(page, `clear-cache dialog (${colorScheme})`);
    await page.getByRole("button", { name: "Cancel" }).click();

    // A hovered item of the toolbar menu is filled too.
    await toolbarButton(page).click();
    await page.getByRole("menuitem", { name: "Scan folder" }).hover();
    const hovered = (await legible(page, `toolbar menu (${colorScheme})`)).filter((b) => b.text === "Scan folder");
    expect(hovered).toHaveLength(1);
  });

  test.each(SCHEMES)("the ports window's Save buttons, enabled or not, and the allocate-all dialog's reach 5:1 (%s)", async (colorScheme) => {
    const config = makeConfig([makeApp("web", { name: "web", port: 30001, autoPort: true }), makeApp("api", { name: "api", port: 30002, autoPort: true })]);
    config.portRegistry = { min: 30000, max: 39999, reserved: [], enabled: true };
    const { page } = await openPage(session.browser, session.url, {
      label: "ports",
      colorScheme,
      width: 800,
      height: 720,
      setup: (s) => s.handle("get_config", () => config).handle("inspect_app_ports", () => ({})).handle("preview_allocate_all", () => []),
    });
    await page.getByRole("textbox", { name: "Port for web" }).fill("30011");
    await page.getByLabel("Min", { exact: true }).fill("30001");
    await page.getByRole("button", { name: "Save range" }).waitFor();
    const texts = (await legible(page, `ports window (${colorScheme})`)).map((b) => `${b.text}${b.disabled ? " (disabled)" : ""}`);
    expect(texts).toEqual(expect.arrayContaining(["Save", "Save (disabled)", "Save range", "By app order"]));

    await page.getByRole("button", { name: "Allocate all" }).click();
    const dialog = page.getByRole("alertdialog");
    await dialog.getByText("0 apps will be reassigned").waitFor();
    expect((await legible(page, `allocate-all dialog (${colorScheme})`)).map((b) => `${b.text}${b.disabled ? " (disabled)" : ""}`)).toContain("Allocate (disabled)");
  });

  test.each(SCHEMES)("the settings window's Save + install hooks reaches 5:1 (%s)", async (colorScheme) => {
    const { page, shell } = await openPage(session.browser, session.url, {
      label: "settings",
      colorScheme,
      width: 520,
      height: 680,
      setup: (s) =>
        s.handle("get_config", () => makeConfig([makeApp("web", { name: "web" })])).handle("inspect_project_port", () => ({ canApply: true, nativePort: null, reason: null })),
    });
    await page.getByText("Select an app from the list to configure").waitFor();
    await shell.emit("open-settings", { appId: "web" });
    await page.getByRole("button", { name: "Save + install hooks" }).waitFor();
    await legible(page, `settings window (${colorScheme})`);
  });

  test.each(SCHEMES)("the folder scan's disabled Scan & continue reaches 5:1 (%s)", async (colorScheme) => {
    const { page } = await open(threeApps(), { colorScheme, width: 480, height: 640 });
    await row(page, "docs").waitFor();
    await toolbarButton(page).click();
    await page.getByRole("menuitem", { name: "Scan folder" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    expect((await legible(page, `folder scan (${colorScheme})`)).map((b) => `${b.text}${b.disabled ? " (disabled)" : ""}`)).toContain("Scan & continue (disabled)");
  });
});

describe("a row of the popover", () => {
  test("a running app with a 20-character name shows the whole name at 480 px; its figures give way", async () => {
    const name = "hello-nextjs-storefr";
    expect(name).toHaveLength(20);
    const state: FakeBackend = {
      config: makeConfig([makeApp("shop", { name, port: 3000 })]),
      summary: makeSummary({ totalApps: 1, runningCount: 1 }),
      snapshots: [snapshot("shop", "dev", { port: 3000, stats: { cpuPercent: 123.4, memoryBytes: 1234 * 1024 * 1024, portOpen: true } })],
    };
    const { page } = await open(state, { width: 480, height: 640 });
    const label = row(page, "shop").getByTestId("app-name");
    await row(page, "shop").getByTestId("usage").waitFor();
    await row(page, "shop").getByRole("button", { name: "Open in browser" }).waitFor();
    const fits = await label.evaluate((element) => ({ text: element.textContent, whole: element.scrollWidth <= element.clientWidth }));
    expect(fits).toEqual({ text: name, whole: true });
  });
});

describe("window headers on Linux", () => {
  test.each([
    ["settings", "App settings"],
    ["ports", "Auto port allocation"],
  ])("the %s window's title starts at the header's own padding", async (label, title) => {
    const { page } = await openPage(session.browser, session.url, {
      label,
      width: 800,
      height: 600,
      setup: (s) => s.handle("get_config", () => makeConfig([])).handle("inspect_app_ports", () => ({})),
    });
    const heading = page.getByRole("heading", { name: title, exact: true });
    await heading.waitFor();
    expect((await heading.boundingBox())!.x).toBeLessThanOrEqual(24);
  });
});
