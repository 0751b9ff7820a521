import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchBrowser, openPage, servePage, type StandInShell } from "./harness";
import { groupApps, installBackend, makeApp, makeConfig, makeSummary, snapshot, type FakeBackend } from "./fixtures";

let browser: Browser;
let server: Awaited<ReturnType<typeof servePage>>;

beforeAll(async () => {
  server = await servePage();
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

async function open(state: FakeBackend, setup?: (shell: StandInShell, state: FakeBackend) => void): Promise<{ page: Page; shell: StandInShell; state: FakeBackend }> {
  const { page, shell } = await openPage(browser, server.url, {
    setup: (s) => {
      installBackend(s, state);
      setup?.(s, state);
    },
  });
  return { page, shell, state };
}

const row = (page: Page, appId: string) => page.locator(`[role=listitem][data-app-id="${appId}"]`);

describe("app rows", () => {
  test("a started app shows Running and its CPU and memory after the next refresh", async () => {
    const state: FakeBackend = { config: makeConfig([makeApp("web", { name: "web", port: 3000 })]), summary: makeSummary(), snapshots: [] };
    const { page, shell } = await open(state, (s, st) =>
      s.handle("process_start", ({ appId, mode }) => {
        st.snapshots = [snapshot(appId as string, mode as "dev", { port: 3000, stats: { cpuPercent: 12.5, memoryBytes: 50 * 1024 * 1024, portOpen: true } })];
        return { appId, mode, status: "starting", pid: null, hasError: false, lastExitCode: null };
      }),
    );
    const web = row(page, "web");
    await expect.poll(() => web.getByRole("img", { name: "Stopped" }).count()).toBe(1);
    await expect.poll(() => web.textContent()).toContain(":3000");

    await web.getByRole("button", { name: "Start" }).click();
    expect((await shell.waitForCalls("process_start"))[0]).toEqual({ appId: "web", mode: "dev" });
    await web.getByRole("img", { name: "Running" }).waitFor();
    await expect.poll(() => web.getByTestId("usage").textContent()).toBe("12.5% · 50.0 MB");
    await web.getByRole("button", { name: "Stop" }).waitFor();
    await web.getByRole("button", { name: "Open in browser" }).waitFor();
  });
});

describe("view switch", () => {
  test("shows Loading until both answers arrive, then saves the chosen view mode", async () => {
    let release!: () => void;
    const held = new Promise<void>((done) => (release = done));
    const state: FakeBackend = { config: makeConfig([makeApp("one"), ...groupApps("/src/mono", ["a", "b"])]), summary: makeSummary(), snapshots: [] };
    const { page, shell } = await open(state, (s, st) =>
      s.handle("get_monitoring_state", async () => {
        await held;
        return { summary: st.summary, snapshots: st.snapshots };
      }),
    );
    await page.getByText("Loading…").waitFor();
    release();
    await page.getByRole("button", { name: "Icon view" }).click();
    expect((await shell.waitForCalls("save_view_mode"))[0]).toEqual({ viewMode: "icons" });
    // The answered configuration is taken at once: the tiles replace the rows.
    await page.locator('[data-app-id="one"]').getByText("one").waitFor();
    await expect.poll(() => page.getByRole("region", { name: "mono" }).count()).toBe(0);
  });
});
