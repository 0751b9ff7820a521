import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import type { AppEntry, LauncherConfig, PortAllocationTarget, PortControlInfo } from "../src/api/types";
import { openPage, useBrowser, type StandInShell } from "./harness";
import { makeApp, makeConfig } from "./fixtures";

const session = useBrowser(beforeAll, afterAll);

function portsConfig(apps: AppEntry[], registry: Partial<LauncherConfig["portRegistry"]> = {}): LauncherConfig {
  const config = makeConfig(apps);
  return { ...config, portRegistry: { min: 30000, max: 39999, reserved: [], enabled: true, ...registry } };
}

interface PortsBackend {
  config: LauncherConfig;
  controls?: Record<string, PortControlInfo>;
  preview?: (force: boolean) => PortAllocationTarget[];
}

async function openPorts(backend: PortsBackend, extra?: (shell: StandInShell) => void): Promise<{ page: Page; shell: StandInShell }> {
  const opened = await openPage(session.browser, session.url, {
    label: "ports",
    width: 800,
    height: 720,
    setup: (shell) => {
      const withApp = (appId: unknown, change: (app: AppEntry) => AppEntry) => {
        backend.config = { ...backend.config, apps: backend.config.apps.map((a) => (a.id === appId ? change(a) : a)) };
        return backend.config;
      };
      shell
        .handle("get_config", () => backend.config)
        .handle("inspect_app_ports", () => backend.controls ?? {})
        .handle("save_port_allocation_enabled", ({ enabled }) => {
          backend.config = { ...backend.config, portRegistry: { ...backend.config.portRegistry, enabled: enabled as boolean } };
          return backend.config;
        })
        .handle("save_port_registry", ({ registry }) => {
          const r = registry as { min: number; max: number; reserved: number[] };
          backend.config = { ...backend.config, portRegistry: { ...backend.config.portRegistry, ...r, reserved: [...r.reserved].sort((a, b) => a - b) } };
          return backend.config;
        })
        .handle("set_app_auto_port", ({ appId, enabled }) => withApp(appId, (a) => ({ ...a, autoPort: enabled as boolean })))
        .handle("reassign_app_port", ({ appId, port }) => {
          if (port === 30002) throw new Error("port 30002 is already assigned to another app");
          return withApp(appId, (a) => ({ ...a, port: port as number | null }));
        })
        .handle("auto_assign_port", ({ appId }) => withApp(appId, (a) => ({ ...a, port: 30077 })))
        .handle("preview_allocate_all", ({ forceAll }) => backend.preview?.(forceAll as boolean) ?? []);
      extra?.(shell);
    },
  });
  await opened.page.getByRole("heading", { name: "Auto port allocation", exact: true }).waitFor();
  return opened;
}

const row = (page: Page, appId: string) => page.getByTestId(`port-row-${appId}`);

describe("ports window", () => {
  test("the allocation switch saves and reloads on open-ports; the usage line counts apps and reserved ports", async () => {
    const backend: PortsBackend = {
      config: portsConfig([makeApp("a", { port: 30001, autoPort: true }), makeApp("b", { port: 5173, autoPort: true })], { reserved: [30050, 29000] }),
    };
    const { page, shell } = await openPorts(backend);
    await expect.poll(() => page.getByTestId("range-usage").textContent()).toBe("2 in use · 10000 in range");
    await page.getByText("Apps with Auto on are assigned from the range below.", { exact: false }).waitFor();

    await page.getByRole("switch", { name: "Use auto port allocation" }).click();
    expect((await shell.waitForCalls("save_port_allocation_enabled"))[0]).toEqual({ enabled: false });
    await page.getByText("Off: each app can use its own unique port. Per-app Auto switches stay saved.").waitFor();
    const allocate = page.getByRole("button", { name: "Allocate all" });
    expect(await allocate.isDisabled()).toBe(true);
    // Disabled, the button takes no pointer; its tooltip still shows around it.
    const off = (await allocate.boundingBox())!;
    await page.mouse.move(off.x + off.width / 2, off.y + off.height / 2);
    await expect.poll(() => page.getByRole("tooltip").textContent()).toBe("Turn on auto port allocation to allocate from this range");
    await page.mouse.move(0, 0);
    await expect.poll(() => page.getByRole("tooltip").count()).toBe(0);
    expect(await row(page, "a").getByRole("button", { name: "Auto-assign port" }).getAttribute("title")).toBe("Turn Auto on to assign from the range");

    // Another window changed the configuration; the next showing reloads it.
    backend.config = { ...backend.config, apps: [...backend.config.apps, makeApp("c", { port: 30002, autoPort: true })] };
    const loads = shell.callsOf("get_config").length;
    await shell.emit("open-ports", {});
    await shell.waitForCalls("get_config", loads + 1);
    await expect.poll(() => page.getByTestId("range-usage").textContent()).toBe("3 in use · 10000 in range");
  });

  test("the range card checks its fields before saving and keeps the typed reserved text", async () => {
    const backend: PortsBackend = { config: portsConfig([]) };
    const { page, shell } = await openPorts(backend);
    const min = page.getByLabel("Min");
    const max = page.getByLabel("Max");
    const reserved = page.getByLabel("Reserved (comma-separated)");
    expect([await min.inputValue(), await max.inputValue(), await reserved.inputValue()]).toEqual(["30000", "39999", ""]);
    expect(await page.getByRole("button", { name: "Save range" }).count()).toBe(0);

    const cases: Array<[string, string, string, string]> = [
      ["0", "39999", "", "Min and max must be integers 1-65535."],
      ["1.5", "39999", "", "Min and max must be integers 1-65535."],
      ["40000", "30000", "", "Min must be <= max."],
      ["30000", "39999", "30050, x", "Reserved ports must be integers 1-65535."],
      ["30000", "39999", "29999", "Reserved port 29999 is outside the range 30000-39999."],
    ];
    for (const [minText, maxText, reservedText, error] of cases) {
      await min.fill(minText);
      await max.fill(maxText);
      await reserved.fill(reservedText);
      await page.getByRole("button", { name: "Save range" }).click();
      await page.getByText(error).waitFor();
    }
    expect(shell.callsOf("save_port_registry")).toHaveLength(0);

    await min.fill("30000");
    await max.fill("39999");
    await reserved.fill("30050, 30000");
    await page.getByRole("button", { name: "Save range" }).click();
    await page.getByText("Range saved.").waitFor();
    expect(shell.callsOf("save_port_registry")[0]).toEqual({ registry: { min: 30000, max: 39999, reserved: [30050, 30000] } });
    // The backend answers them sorted; the field keeps what was typed, so the card stays changed.
    expect(await reserved.inputValue()).toBe("30050, 30000");
    await page.getByRole("button", { name: "Save range" }).waitFor();
    await reserved.fill("30000, 30050");
    expect(await page.getByText("Range saved.").count()).toBe(0);
  });

  test("rows: native ports are read-only, a project's own port shows its reason, and edits save or fail under the app", async () => {
    const reason = "The start script sets its own port.";
    const backend: PortsBackend = {
      config: portsConfig([
        makeApp("auto", { name: "Shop", port: 30001, autoPort: true }),
        makeApp("native", { name: "Docs", port: 5173, autoPort: false }),
        makeApp("fixed", { name: "Blog", port: 4000, autoPort: false }),
      ]),
      controls: { fixed: { canApply: false, nativePort: 4000, reason } },
    };
    const { page, shell } = await openPorts(backend);
    const native = row(page, "native");
    const nativeField = native.getByLabel("Native port for Docs", { exact: true });
    expect([await nativeField.isDisabled(), await nativeField.getAttribute("placeholder"), await nativeField.getAttribute("title")]).toEqual([
      true,
      "native",
      "Original project port",
    ]);
    expect(await native.getByRole("button").count()).toBe(0);
    await row(page, "fixed").getByText(reason).waitFor();
    await expect.poll(() => row(page, "fixed").getByRole("switch", { name: "Auto-allocate port for Blog" }).isDisabled()).toBe(true);

    const shop = row(page, "auto");
    const field = shop.getByLabel("Port for Shop", { exact: true });
    const save = shop.getByRole("button", { name: "Save" });
    expect(await save.isDisabled()).toBe(true);
    await field.fill("30002");
    await save.click();
    await shop.getByText("port 30002 is already assigned to another app").waitFor();
    expect(await field.inputValue()).toBe("30002");

    // Not a port: the save removes the app's port.
    await field.fill("70000");
    await save.click();
    await expect.poll(() => shell.callsOf("reassign_app_port").at(-1)).toEqual({ appId: "auto", port: null });
    await expect.poll(() => shop.getByText("port 30002", { exact: false }).count()).toBe(0);
    await expect.poll(() => field.inputValue()).toBe("");
    expect(await field.getAttribute("placeholder")).toBe("auto");

    await shop.getByRole("button", { name: "Auto-assign port" }).click();
    await expect.poll(() => field.inputValue()).toBe("30077");
    await shop.getByRole("button", { name: "Clear port" }).click();
    await expect.poll(() => field.inputValue()).toBe("");

    await shop.getByRole("switch", { name: "Auto-allocate port for Shop" }).click();
    expect((await shell.waitForCalls("set_app_auto_port"))[0]).toEqual({ appId: "auto", enabled: false });
    await shop.getByLabel("Native port for Shop", { exact: true }).waitFor();
  });

  test("the port-number list shows each port once, reserved ports, native and out-of-range marks", async () => {
    const backend: PortsBackend = {
      config: portsConfig(
        [
          makeApp("first", { name: "First", port: 30010, autoPort: true, groupLabel: "/home/dev/mono" }),
          makeApp("second", { name: "Second", port: 30010, autoPort: true }),
          makeApp("native", { name: "Native", port: 5173, autoPort: false }),
          makeApp("outside", { name: "Outside", port: 45000, autoPort: true }),
        ],
        { reserved: [30020] },
      ),
    };
    const { page } = await openPorts(backend);
    await page.getByRole("tab", { name: "By port number" }).click();
    const entries = page.getByTestId("port-list-entry");
    await expect.poll(() => entries.count()).toBe(4);
    const texts = await entries.allTextContents();
    expect(texts[0]).toContain("5173");
    expect(texts[0]).toContain("native");
    expect(texts[0]).not.toContain("out of range");
    expect(texts[1]).toContain("First · mono");
    expect(texts[2]).toContain("Reserved");
    expect(texts[3]).toContain("Outside");
    expect(texts[3]).toContain("out of range");
    expect(texts.join("")).not.toContain("Second");
  });

  test("the Allocate all tooltip stays inside the window above its button, and is gone once the preview opens", async () => {
    const backend: PortsBackend = {
      config: portsConfig([makeApp("a", { name: "Shop", port: 30001, autoPort: true })]),
      preview: () => [{ appId: "a", appName: "Shop", groupLabel: null, currentPort: 30001, reason: "forced" }],
    };
    const { page } = await openPorts(backend);
    const allocate = page.getByRole("button", { name: "Allocate all" });
    const button = (await allocate.boundingBox())!;
    // At the button's outer end, next to the window's right edge.
    await page.mouse.move(button.x + button.width - 2, button.y + button.height / 2);
    const tooltip = page.getByRole("tooltip");
    await expect.poll(() => tooltip.textContent()).toBe("Reassign out-of-range / conflicting apps. Same group +1, between groups +100.");
    await expect.poll(() => tooltip.evaluate((element) => getComputedStyle(element).visibility)).toBe("visible");
    const tip = (await tooltip.boundingBox())!;
    const viewport = page.viewportSize()!;
    expect(tip.x).toBeGreaterThanOrEqual(0);
    expect(tip.y).toBeGreaterThanOrEqual(0);
    expect(tip.x + tip.width).toBeLessThanOrEqual(viewport.width);
    expect(tip.y + tip.height).toBeLessThanOrEqual(viewport.height);
    expect(tip.y + tip.height, "above the button, not over it").toBeLessThanOrEqual(button.y);
    expect(await allocate.getAttribute("aria-describedby")).toBe(await tooltip.getAttribute("id"));

    await page.mouse.down();
    await page.mouse.up();
    const preview = page.getByRole("alertdialog").getByTestId("allocate-targets");
    await preview.getByText("Shop").waitFor();
    await preview.hover();
    const covered = await page.evaluate(() => {
      const list = document.querySelector("[data-testid=allocate-targets]")!.getBoundingClientRect();
      return [...document.querySelectorAll("[role=tooltip]")].some((tip) => {
        const box = tip.getBoundingClientRect();
        return box.left < list.right && list.left < box.right && box.top < list.bottom && list.top < box.bottom;
      });
    });
    expect(covered, "no tooltip over the preview").toBe(false);
    expect(await tooltip.count()).toBe(0);
  });

  test("allocate all previews its targets, follows the force switch, and closes after a successful allocation", async () => {
    const targets = (force: boolean): PortAllocationTarget[] =>
      force
        ? [
            { appId: "a", appName: "Shop", groupLabel: "/home/dev/mono", currentPort: 30001, reason: "forced" },
            { appId: "b", appName: "", groupLabel: null, currentPort: null, reason: "forced" },
          ]
        : [];
    let fail = true;
    const backend: PortsBackend = { config: portsConfig([makeApp("a", { port: 30001, autoPort: true }), makeApp("b", { autoPort: true })]), preview: targets };
    const { page, shell } = await openPorts(backend, (shell) =>
      shell.handle("allocate_all_ports", () => {
        if (fail) {
          fail = false;
          throw new Error("no free port left in the range");
        }
        return backend.config;
      }),
    );
    await page.getByRole("button", { name: "Allocate all" }).click();
    const dialog = page.getByRole("alertdialog");
    await dialog.getByText("0 apps will be reassigned").waitFor();
    await dialog.getByText("Nothing to reassign. Toggle “Force reassign all” to reallocate every app.").waitFor();
    expect(await dialog.getByRole("button", { name: "Allocate" }).isDisabled()).toBe(true);

    await dialog.getByRole("switch").click();
    await dialog.getByText("2 apps will be reassigned").waitFor();
    expect(shell.callsOf("preview_allocate_all")).toEqual([{ forceAll: false }, { forceAll: true }]);
    const list = await dialog.getByTestId("allocate-targets").textContent();
    expect(list).toContain("Shopmono30001Forced");
    expect(list).toContain("b—Forced");

    await dialog.getByRole("button", { name: "Allocate" }).click();
    await page.getByText("no free port left in the range").waitFor();
    expect(await dialog.count()).toBe(1);
    await dialog.getByRole("button", { name: "Allocate" }).click();
    await expect.poll(() => dialog.count()).toBe(0);
    expect(shell.callsOf("allocate_all_ports")).toEqual([{ forceAll: true }, { forceAll: true }]);
    expect(await page.getByText("no free port left in the range").count()).toBe(0);
  });
});
