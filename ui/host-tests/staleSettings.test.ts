import { mkdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { AppEntry, LauncherConfig } from "../src/api/types";
import { launchBrowser, servePage } from "../browser-tests/harness";
import { HostBackend } from "./hostBackend";

// The program's own build of the page (the one it embeds) unless told otherwise.
const PAGE_DIR = process.env.ORVEL_PAGE_DIR ?? join(import.meta.dirname, "../../dist");

/** Ports the kernel hands out now; nothing listens on them, the apps only name them. */
async function freePorts(count: number): Promise<number[]> {
  const ports: number[] = [];
  while (ports.length < count) {
    const port = await new Promise<number>((done, fail) => {
      const server = createServer();
      server.once("error", fail);
      server.listen(0, "127.0.0.1", () => {
        const address = server.address();
        server.close(() => done(typeof address === "object" && address ? address.port : 0));
      });
    });
    if (!ports.includes(port)) ports.push(port);
  }
  return ports;
}

let host: HostBackend;
let server: Awaited<ReturnType<typeof servePage>>;
let browser: Awaited<ReturnType<typeof launchBrowser>>;

beforeAll(async () => {
  host = new HostBackend();
  server = await servePage(PAGE_DIR);
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
  await host?.stop();
});

const storedApp = async (id: string) => (await host.call<LauncherConfig>("get_config")).apps.find((app) => app.id === id)!;

describe("a settings window left open", () => {
  test("follows what other windows save and, saved later, keeps their port and custom command", async () => {
    const [firstPort, newPort] = await freePorts(2);
    const folder = join(host.home, "projects", "shop");
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, "requirements.txt"), "");
    const config = await host.call<LauncherConfig>("create_app", {
      params: {
        name: "Shop",
        subfolder: folder,
        devCommand: "python3 -m http.server",
        buildCommand: "",
        startCommand: "",
        devEnabled: true,
        buildEnabled: false,
        startEnabled: false,
        port: firstPort,
        autoPort: true,
        icon: "lucide:Rocket",
        groupId: null,
        groupLabel: null,
        packagePath: null,
      },
    });
    const id = config.apps.find((app) => app.name === "Shop")!.id;

    // The settings window is opened for the app and an edit is begun.
    const settings = await host.open(browser, server.url, { label: "settings", width: 520, height: 680 });
    settings.page.setDefaultTimeout(15_000);
    await settings.shell.emit("open-settings", { appId: id });
    await settings.page.getByRole("heading", { name: "App settings — Shop" }).waitFor();
    const portField = settings.page.getByLabel("Port", { exact: true });
    await expect.poll(() => portField.inputValue()).toBe(String(firstPort));
    await settings.page.getByLabel("Name").fill("Shop front");

    // Meanwhile the ports window gives the app another port...
    const ports = await host.open(browser, server.url, { label: "ports", width: 720, height: 560 });
    ports.page.setDefaultTimeout(15_000);
    await ports.shell.emit("open-ports");
    const row = ports.page.getByTestId(`port-row-${id}`);
    await row.getByLabel("Port for Shop", { exact: true }).fill(String(newPort));
    await row.getByRole("button", { name: "Save", exact: true }).click();
    await expect.poll(async () => (await storedApp(id)).port).toBe(newPort);

    // ... and the popover's custom commands dialog adds a command.
    const popover = await host.open(browser, server.url, { label: "popover", width: 480, height: 640 });
    popover.page.setDefaultTimeout(15_000);
    await popover.page.locator(`[role=listitem][data-app-id="${id}"]`).getByRole("button", { name: "More options" }).click();
    await popover.page.getByRole("menuitem", { name: "Manage custom commands…" }).click();
    await popover.page.getByRole("button", { name: "Add custom command" }).click();
    const dialog = popover.page.getByRole("dialog");
    await dialog.getByPlaceholder("Label").last().fill("Lint");
    await dialog.getByPlaceholder("pnpm deploy").last().fill("npm run lint");
    await dialog.getByRole("button", { name: "Save", exact: true }).click();
    await expect.poll(async () => (await storedApp(id)).customCommands.map((c) => c.command)).toEqual(["npm run lint"]);

    // The field the user left alone shows the port saved elsewhere; the edited one keeps the edit.
    await expect.poll(() => portField.inputValue()).toBe(String(newPort));
    expect(await settings.page.getByLabel("Name").inputValue()).toBe("Shop front");

    // The save sends the name and keeps what the other windows saved.
    const before: AppEntry = await storedApp(id);
    await settings.page.getByRole("button", { name: "Save + install hooks" }).click();
    await expect.poll(async () => (await storedApp(id)).name).toBe("Shop front");
    await settings.shell.waitForAnswers("update_app");
    expect(await storedApp(id)).toEqual({ ...before, name: "Shop front" });
  });
});
