import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import type { AppEntry, PortControlInfo } from "../src/api/types";
import { openPage, useBrowser, type StandInShell } from "./harness";
import { makeApp, makeConfig } from "./fixtures";

const session = useBrowser(beforeAll, afterAll);

const NATIVE_HINT = "Uses the original project port. Turn Auto on in Port settings to change it.";

interface Backend {
  apps: AppEntry[];
  control: (args: Record<string, unknown>) => PortControlInfo | Promise<PortControlInfo>;
  installHooks?: () => unknown;
}

async function openSettings(backend: Backend): Promise<{ page: Page; shell: StandInShell }> {
  const opened = await openPage(session.browser, session.url, {
    label: "settings",
    width: 520,
    height: 680,
    setup: (shell) => {
      shell
        .handle("get_config", () => makeConfig(backend.apps))
        .handle("inspect_project_port", (args) => backend.control(args))
        .handle("update_app", ({ app }) => {
          backend.apps = backend.apps.map((a) => (a.id === (app as AppEntry).id ? (app as AppEntry) : a));
          return makeConfig(backend.apps);
        })
        .handle("install_hooks", () => backend.installHooks?.() ?? null);
    },
  });
  await opened.page.getByText("Select an app from the list to configure").waitFor();
  return opened;
}

async function showApp(shell: StandInShell, page: Page, appId: string, name: string) {
  await shell.emit("open-settings", { appId });
  await page.getByRole("heading", { name: `App settings — ${name}` }).waitFor();
}

const port = (page: Page) => page.getByLabel("Port", { exact: true });
const canApply: PortControlInfo = { canApply: true, nativePort: null, reason: null };

describe("settings window", () => {
  test("an Auto-off app shows its port locked and saves without a conflict check, then installs hooks and hides", async () => {
    const backend: Backend = {
      apps: [makeApp("web", { name: "Web", port: 3000, autoPort: false }), makeApp("api", { name: "API", port: 3000, autoPort: true })],
      control: () => canApply,
    };
    const { page, shell } = await openSettings(backend);
    await shell.emit("open-settings", { appId: null });
    await showApp(shell, page, "web", "Web");
    await expect.poll(() => port(page).isDisabled()).toBe(true);
    expect(await port(page).getAttribute("placeholder")).toBe("native");
    expect(await port(page).getAttribute("title")).toBe(NATIVE_HINT);
    await page.getByText(NATIVE_HINT).waitFor();
    expect(shell.callsOf("inspect_project_port")[0]).toEqual({ projectPath: "/home/dev/web", devCommand: "npm run dev", startCommand: "npm start" });

    await page.getByLabel("Name").fill("Web shop");
    await page.getByRole("button", { name: "Save + install hooks" }).click();
    await shell.waitForCalls("plugin:window|hide");
    expect(await page.getByRole("alertdialog").count()).toBe(0);
    const order = shell.calls.map((c) => c.cmd).filter((c) => ["update_app", "install_hooks", "plugin:window|hide"].includes(c));
    expect(order).toEqual(["update_app", "install_hooks", "plugin:window|hide"]);
    const saved = shell.callsOf("update_app")[0].app as AppEntry;
    // Fields the window does not show travel back unchanged.
    expect(saved).toEqual({ ...makeApp("web", { name: "Web shop", port: 3000, autoPort: false }) });
    expect(shell.callsOf("install_hooks")[0]).toEqual({ appId: "web" });
  });

  test("a conflicting port opens the conflict dialog; confirming saves the suggested port and hides", async () => {
    const backend: Backend = {
      apps: [makeApp("web", { name: "Web", port: null, autoPort: true }), makeApp("api", { name: "API", port: 3000 }), makeApp("db", { name: "DB", port: 3001 })],
      control: () => canApply,
    };
    const { page, shell } = await openSettings(backend);
    await showApp(shell, page, "web", "Web");
    expect(await port(page).getAttribute("placeholder")).toBe("Unique port, or empty for auto-assign");
    await port(page).fill("3000");
    await page.getByRole("button", { name: "Save + install hooks" }).click();
    const dialog = page.getByRole("alertdialog");
    await dialog.getByText("Port 3000 is already used by API. Use port 3002 instead?").waitFor();
    expect(shell.callsOf("update_app")).toHaveLength(0);

    await dialog.getByRole("button", { name: "Cancel" }).click();
    await expect.poll(() => dialog.count()).toBe(0);
    expect(shell.callsOf("update_app")).toHaveLength(0);

    await page.getByRole("button", { name: "Save + install hooks" }).click();
    await dialog.getByRole("button", { name: "Use port 3002" }).click();
    await shell.waitForCalls("plugin:window|hide");
    expect((shell.callsOf("update_app")[0].app as AppEntry).port).toBe(3002);
    await expect.poll(() => port(page).inputValue()).toBe("3002");
  });

  test("a project that sets its own port is locked with the backend's reason, even with Auto on", async () => {
    const reason = "The dev script passes --port 5173 itself.";
    const backend: Backend = {
      apps: [makeApp("web", { name: "Web", port: 3000, autoPort: true }), makeApp("api", { name: "API", port: 3000 })],
      control: () => ({ canApply: false, nativePort: 5173, reason }),
    };
    const { page, shell } = await openSettings(backend);
    await showApp(shell, page, "web", "Web");
    await page.getByText(reason).waitFor();
    expect(await port(page).isDisabled()).toBe(true);
    await page.getByRole("button", { name: "Save + install hooks" }).click();
    await shell.waitForCalls("plugin:window|hide");
    expect(await page.getByRole("alertdialog").count()).toBe(0);
  });

  test("an inspection answered after the commands changed again is dropped", async () => {
    const pending: Array<(info: PortControlInfo) => void> = [];
    const backend: Backend = {
      apps: [makeApp("web", { name: "Web", port: 3000, autoPort: true })],
      control: () => new Promise<PortControlInfo>((resolve) => pending.push(resolve)),
    };
    const { page, shell } = await openSettings(backend);
    await showApp(shell, page, "web", "Web");
    await expect.poll(() => pending.length).toBe(1);
    await page.getByLabel("Dev command").fill("vite --port 4000");
    await expect.poll(() => pending.length).toBeGreaterThan(1);
    const lastArgs = shell.callsOf("inspect_project_port").at(-1)!;
    expect(lastArgs.devCommand).toBe("vite --port 4000");
    // The newest answer locks the field; the older one, arriving late, must not unlock it.
    pending.at(-1)!({ canApply: false, nativePort: 4000, reason: "Port set by the dev command" });
    await expect.poll(() => port(page).isDisabled()).toBe(true);
    pending.slice(0, -1).forEach((resolve) => resolve(canApply));
    await page.waitForTimeout(100);
    expect(await port(page).isDisabled()).toBe(true);
    await page.getByText("Port set by the dev command").waitFor();
  });

  test("emptying the port saves without one; a failed hook install keeps the window open with the app saved", async () => {
    const backend: Backend = {
      apps: [makeApp("web", { name: "Web", port: 3000, autoPort: true })],
      control: () => canApply,
      installHooks: () => {
        throw new Error("Command install_hooks not found");
      },
    };
    const { page, shell } = await openSettings(backend);
    await showApp(shell, page, "web", "Web");
    await port(page).fill("");
    await page.getByRole("button", { name: "Save + install hooks" }).click();
    await shell.waitForCalls("install_hooks");
    // Both halves are said: the app is saved, its hooks are not.
    await page
      .getByRole("alert")
      .getByText("The settings were saved, but the editor hooks were not installed: Command install_hooks not found", { exact: true })
      .waitFor();
    expect(shell.callsOf("plugin:window|hide")).toHaveLength(0);
    expect(backend.apps[0].port).toBeNull();
    await page.getByRole("heading", { name: "App settings — Web" }).waitFor();
  });

  test("a port outside 1-65535 is refused before sending; a refused save says nothing was saved", async () => {
    const backend: Backend = { apps: [makeApp("web", { name: "Web", port: 3000, autoPort: true })], control: () => canApply };
    const { page, shell } = await openSettings(backend);
    await showApp(shell, page, "web", "Web");
    for (const typed of ["70000", "-5", "1.5", "0"]) {
      await port(page).fill(typed);
      await page.getByRole("button", { name: "Save + install hooks" }).click();
      await page.getByRole("alert").getByText("Port must be an integer 1-65535.", { exact: true }).waitFor();
      // Typing again takes the text away until the next save.
      await port(page).fill("3001");
      await expect.poll(() => page.getByRole("alert").count()).toBe(0);
    }
    expect(shell.callsOf("update_app")).toHaveLength(0);
    // Reloading the stored app drops the text with the typed port.
    await port(page).fill("70000");
    await page.getByRole("button", { name: "Save + install hooks" }).click();
    await page.getByRole("alert").waitFor();
    await showApp(shell, page, "web", "Web");
    await expect.poll(() => page.getByRole("alert").count()).toBe(0);
    expect(await port(page).inputValue()).toBe("3000");

    shell.handle("update_app", () => {
      throw new Error("Failed to save config: No space left on device");
    });
    await page.getByRole("button", { name: "Save + install hooks" }).click();
    await page.getByRole("alert").getByText("The settings were not saved: Failed to save config: No space left on device", { exact: true }).waitFor();
    expect(shell.callsOf("install_hooks")).toHaveLength(0);
    expect(shell.callsOf("plugin:window|hide")).toHaveLength(0);
  });

  test("each open-settings reloads the stored app over unsaved edits; Cancel hides", async () => {
    const backend: Backend = { apps: [makeApp("web", { name: "Web" })], control: () => canApply };
    const { page, shell } = await openSettings(backend);
    await showApp(shell, page, "web", "Web");
    await page.getByLabel("Name").fill("Edited");
    await page.getByRole("heading", { name: "App settings — Edited" }).waitFor();
    await shell.emit("open-settings", { appId: "web" });
    await page.getByRole("heading", { name: "App settings — Web" }).waitFor();
    expect(await page.getByLabel("Name").inputValue()).toBe("Web");
    await page.getByRole("button", { name: "Cancel" }).click();
    await shell.waitForCalls("plugin:window|hide");
    expect(shell.callsOf("update_app")).toHaveLength(0);
  });
});
