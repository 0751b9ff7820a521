import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { openPage, useBrowser } from "./harness";
import { installBackend, makeApp, makeConfig, makeSummary, type FakeBackend } from "./fixtures";

const env = useBrowser(beforeAll, afterAll);

describe("update strip", () => {
  test("follows the download's progress events, then offers the restart", async () => {
    let finishInstall!: () => void;
    const installed = new Promise<void>((done) => (finishInstall = done));
    const state: FakeBackend = { config: makeConfig([makeApp("web")]), summary: makeSummary(), snapshots: [] };
    const { page, shell } = await openPage(env.browser, env.url, {
      setup: (s) => {
        installBackend(s, state);
        s.handle("plugin:updater|check", () => ({ version: "0.2.0", currentVersion: "0.1.3", date: null, body: null }));
        s.handle("plugin:updater|download_and_install", async () => {
          await installed;
          return null;
        });
      },
    });

    // The provider's first check comes 8 s after the page started.
    expect((await shell.waitForCalls("plugin:updater|check", 1, 20_000))[0]).toEqual({ timeout: 60_000 });
    await shell.waitForCalls("plugin:updater|download_and_install", 1, 10_000);
    const strip = page.getByRole("status").filter({ hasText: "Downloading v0.2.0" });
    await expect.poll(() => strip.textContent()).toBe("Downloading v0.2.0…");

    await shell.emit("shell:updater-progress", { event: "started", contentLength: 2000 });
    await shell.emit("shell:updater-progress", { event: "progress", chunkLength: 500 });
    await expect.poll(() => strip.textContent()).toBe("Downloading v0.2.0… 25%");
    await shell.emit("shell:updater-progress", { event: "progress", chunkLength: 1499 });
    await expect.poll(() => strip.textContent()).toBe("Downloading v0.2.0… 100%");
    await shell.emit("shell:updater-progress", { event: "finished" });

    finishInstall();
    await page.getByText("v0.2.0 ready").waitFor();
    await page.getByRole("button", { name: "Restart to update" }).click();
    await shell.waitForCalls("plugin:process|restart");
    expect(shell.callsOf("plugin:updater|check")).toHaveLength(1);
  });

  test("shows nothing when the check finds no update", async () => {
    const state: FakeBackend = { config: makeConfig([makeApp("web")]), summary: makeSummary(), snapshots: [] };
    const { page, shell } = await openPage(env.browser, env.url, {
      setup: (s) => {
        installBackend(s, state);
        s.handle("plugin:updater|check", () => null);
      },
    });
    await shell.waitForCalls("plugin:updater|check", 1, 20_000);
    await expect.poll(() => page.getByText(/Checking for updates|Downloading|ready/).count()).toBe(0);
    expect(shell.callsOf("plugin:updater|download_and_install")).toHaveLength(0);
  });
});
