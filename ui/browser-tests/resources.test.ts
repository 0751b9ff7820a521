import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { openPage, useBrowser, type StandInShell } from "./harness";
import { installBackend, makeApp, makeConfig, makeSummary, snapshot, type FakeBackend } from "./fixtures";

const session = useBrowser(beforeAll, afterAll);

async function open(state: FakeBackend, setup?: (shell: StandInShell, state: FakeBackend) => void): Promise<{ page: Page; shell: StandInShell }> {
  const opened = await openPage(session.browser, session.url, {
    setup: (s) => {
      installBackend(s, state);
      s.handle("get_project_cache_size", () => null);
      setup?.(s, state);
    },
  });
  opened.page.setDefaultTimeout(10_000);
  return opened;
}

const card = (page: Page, metric: string) => page.locator(`[data-metric="${metric}"]`);
const strip = (page: Page) => page.getByTestId("clear-progress");
const MIB = 1024 * 1024;

/** The backend's clearing: answers at once, then reports through events a moment later. */
function clearing(shell: StandInShell, names: Record<string, string>, failOn?: string) {
  shell.handle("clear_project_cache", ({ appId, mode, relPaths }) => {
    const id = appId as string;
    const base = { appId: id, appName: names[id], mode };
    const total = Array.isArray(relPaths) ? relPaths.length : 2;
    setTimeout(async () => {
      await shell.emit("cache-clear-started", { ...base, total });
      await shell.emit("cache-clear-progress", { ...base, path: `/home/dev/${id}/node_modules`, index: 1, total });
      if (`${id}:${mode}` === failOn) await shell.emit("cache-clear-failed", { ...base, error: "Failed to remove node_modules: Permission denied" });
      else await shell.emit("cache-clear-finished", { ...base, cleared: ["node_modules"] });
    }, 30);
    return null;
  });
}

describe("resource strip", () => {
  test("cards show the summary with the page's formatters and hand their metric to the list", async () => {
    const state: FakeBackend = {
      config: makeConfig([makeApp("a", { name: "Alpha" }), makeApp("b", { name: "Beta" })]),
      summary: makeSummary({ runningCount: 1, totalApps: 2, totalCpuPercent: 42.25, totalMemoryBytes: 300 * MIB, totalCacheBytes: 0, cacheSizeReady: false }),
      snapshots: [snapshot("b", "dev", { stats: { cpuPercent: 42.25, memoryBytes: 300 * MIB, portOpen: false } })],
    };
    const { page, shell } = await open(state);
    await expect.poll(() => card(page, "running").textContent()).toBe("Running1/2");
    expect(await card(page, "cpu").textContent()).toBe("CPU42.3%");
    expect(await card(page, "mem").textContent()).toBe("MEM300.0 MB");
    expect(await card(page, "cache").textContent()).toBe("Cache…");
    // The cache chart starts only once the sizes are ready.
    expect(await card(page, "cache").locator("svg").getAttribute("data-samples")).toBe("0");
    expect(await card(page, "cpu").locator("svg path").count()).toBe(2);
    state.summary = { ...state.summary, cacheSizeReady: true, totalCacheBytes: 3 * MIB };
    await shell.emit("cache-size-updated");
    await expect.poll(() => card(page, "cache").textContent()).toBe("Cache3.0 MB");
    await expect.poll(() => card(page, "cache").locator("svg").getAttribute("data-samples")).toBe("1");

    await card(page, "running").click();
    expect(await card(page, "running").getAttribute("aria-pressed")).toBe("true");
    await expect.poll(() => page.locator("[role=listitem][data-app-id]").count()).toBe(1);
    await card(page, "running").click();
    await expect.poll(() => page.locator("[role=listitem][data-app-id]").count()).toBe(2);
  });

  test("a CPU warning offers Stop for its app; a memory-only warning does not", async () => {
    const state: FakeBackend = {
      config: makeConfig([makeApp("hog", { name: "Hog" })]),
      summary: makeSummary({
        totalApps: 1,
        resourceWarning: { kind: "cpu", message: "Hog (dev) is using 180% CPU", cpuPercent: 180, memoryBytes: 0, appId: "hog", appName: "Hog", mode: "dev" },
      }),
      snapshots: [],
    };
    let release: () => void = () => {};
    const { page, shell } = await open(state, (s, st) =>
      s.handle("process_stop", () => new Promise<null>((resolve) => (release = () => {
        st.summary = { ...st.summary, resourceWarning: { kind: "memory", message: "Memory is high", cpuPercent: 0, memoryBytes: 0 } };
        resolve(null);
      }))),
    );
    const banner = page.getByRole("alert");
    await banner.getByText("Hog (dev) is using 180% CPU").waitFor();
    expect(await card(page, "cpu").getAttribute("class")).toContain("ring-danger");
    await banner.getByRole("button", { name: "Stop" }).click();
    expect((await shell.waitForCalls("process_stop"))[0]).toEqual({ appId: "hog", mode: "dev" });
    const stopping = banner.getByRole("button", { name: "Stopping…" });
    await stopping.waitFor();
    expect(await stopping.isDisabled()).toBe(true);
    release();
    await banner.getByText("Memory is high").waitFor();
    expect(await banner.getByRole("button").count()).toBe(0);
  });
});

describe("cache clearing", () => {
  test("clear all stops at the second app's failure, shows it in the strip, and clears nothing further", async () => {
    const names = { a: "Alpha", b: "Beta", c: "Gamma" };
    const state: FakeBackend = {
      config: makeConfig(Object.entries(names).map(([id, name]) => makeApp(id, { name }))),
      summary: makeSummary({ totalApps: 3, totalCacheBytes: 5 * MIB, cacheSizeReady: true }),
      snapshots: [],
    };
    const { page, shell } = await open(state, (s) => clearing(s, names, "b:dev"));
    await card(page, "cache").click({ button: "right" });
    await page.getByRole("menuitem", { name: "Clear all cache" }).click();
    const dialog = page.getByRole("alertdialog", { name: "Clear all cache?" });
    await dialog
      .getByText("Running processes will be stopped. Dev and prod cache directories will be removed for all 3 apps (5.0 MB).")
      .waitFor();
    await dialog.getByRole("button", { name: "Clear all cache" }).click();
    await expect.poll(() => dialog.count()).toBe(0);

    await strip(page).getByText("Failed to clear Beta cache: Failed to remove node_modules: Permission denied").waitFor();
    expect(await strip(page).getAttribute("data-phase")).toBe("error");
    await page.waitForTimeout(300);
    expect(shell.callsOf("clear_project_cache")).toEqual([
      { appId: "a", mode: "dev", relPaths: null },
      { appId: "a", mode: "prod", relPaths: null },
      { appId: "b", mode: "dev", relPaths: null },
    ]);
    // The strip goes away 3 s after the last event.
    await expect.poll(() => strip(page).count(), { timeout: 8_000 }).toBe(0);
  });

  test("one app's clearing lets the user pick folders and follows the progress to done", async () => {
    const state: FakeBackend = {
      config: makeConfig([makeApp("web", { name: "Web" })]),
      summary: makeSummary({ totalApps: 1, totalCacheBytes: 3 * MIB, cacheSizeReady: true }),
      snapshots: [],
    };
    const { page, shell } = await open(state, (s) => {
      s.handle("get_project_cache_entries", () => [
        { relPath: ".turbo", path: "/home/dev/web/.turbo", bytes: 0 },
        { relPath: "node_modules", path: "/home/dev/web/node_modules", bytes: 3 * MIB },
      ]);
      clearing(s, { web: "Web" });
    });
    await page.locator('[role=listitem][data-app-id="web"]').getByRole("button", { name: "More options" }).click();
    await page.getByRole("menuitem", { name: "Clear cache", exact: true }).click();
    const dialog = page.getByRole("alertdialog", { name: "Clear dev cache for Web?" });
    await dialog.getByText("Running processes will be stopped. Select directories to remove (3.0 MB):").waitFor();
    const selectAll = dialog.getByLabel("Select all");
    expect(await selectAll.isChecked()).toBe(true);
    await dialog.getByLabel("node_modules").uncheck();
    // Only .turbo (0 bytes) is left: no size in the text, and "Select all" shows mixed.
    await dialog.getByText("Running processes will be stopped. Select directories to remove:").waitFor();
    expect(await selectAll.evaluate((el) => (el as HTMLInputElement).indeterminate)).toBe(true);
    await selectAll.click();
    expect(await dialog.getByLabel("node_modules").isChecked()).toBe(true);
    await selectAll.click();
    expect(await dialog.getByLabel(".turbo").isChecked()).toBe(false);
    expect(await dialog.getByRole("button", { name: "Clear cache" }).isDisabled()).toBe(true);
    await dialog.getByLabel("node_modules").check();
    await dialog.getByRole("button", { name: "Clear cache" }).click();
    expect((await shell.waitForCalls("clear_project_cache"))[0]).toEqual({ appId: "web", mode: "dev", relPaths: ["node_modules"] });
    await expect.poll(() => dialog.count()).toBe(0);
    await strip(page).getByText("Cleared Web dev cache").waitFor();
    expect(await strip(page).getAttribute("data-phase")).toBe("done");
  });

  test("the strip shows each step's text and bar; clear all is disabled while a clearing runs", async () => {
    const state: FakeBackend = {
      config: makeConfig([makeApp("web", { name: "Web" })]),
      summary: makeSummary({ totalApps: 1, totalCacheBytes: MIB, cacheSizeReady: true }),
      snapshots: [],
    };
    const { page, shell } = await open(state);
    await card(page, "cache").waitFor();
    const base = { appId: "web", appName: "Web", mode: "prod" };
    await shell.emit("cache-clear-started", { ...base, total: 3 });
    await strip(page).getByText("Clearing Web prod cache (0/3)").waitFor();
    await shell.emit("cache-clear-progress", { ...base, path: "/home/dev/web/.next", index: 2, total: 3 });
    await strip(page).getByText("Clearing Web prod cache (2/3): /home/dev/web/.next").waitFor();
    expect(await strip(page).locator(".bg-warning").first().getAttribute("style")).toContain("width: 67%");

    await card(page, "cache").click({ button: "right" });
    expect(await page.getByRole("menuitem", { name: "Clear all cache" }).isDisabled()).toBe(true);
    await page.keyboard.press("Escape");
    await expect.poll(() => page.getByRole("menuitem", { name: "Clear all cache" }).count()).toBe(0);

    const refreshes = shell.callsOf("get_config").length;
    await shell.emit("cache-clear-finished", { ...base, cleared: [".next"] });
    await strip(page).getByText("Cleared Web prod cache").waitFor();
    await shell.waitForCalls("get_config", refreshes + 1);
  });
});
