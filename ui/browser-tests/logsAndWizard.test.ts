import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import type { CreateAppParams, PortControlInfo, ProjectCandidate } from "../src/api/types";
import { openPage, useBrowser, type StandInShell } from "./harness";
import { installBackend, makeApp, makeConfig, makeSummary, snapshot, type FakeBackend } from "./fixtures";

const env = useBrowser(beforeAll, afterAll);

async function open(state: FakeBackend, setup?: (shell: StandInShell, state: FakeBackend) => void): Promise<{ page: Page; shell: StandInShell }> {
  const { page, shell } = await openPage(env.browser, env.url, {
    width: 960,
    height: 720,
    setup: (s) => {
      installBackend(s, state);
      setup?.(s, state);
    },
  });
  // A step that cannot happen fails on its own line, well inside the test's time.
  page.setDefaultTimeout(8_000);
  return { page, shell };
}

function candidate(root: string, rel: string, extra: Partial<ProjectCandidate> = {}): ProjectCandidate {
  const abs = rel === "." ? root : `${root}/${rel}`;
  return { id: abs, name: rel === "." ? root.split("/").pop()! : rel.split("/").pop()!, relativePath: rel, absolutePath: abs, manifest: "package.json", scripts: { dev: [], build: [], start: [] }, icon: "lucide:Box", ...extra };
}

/** A backend that registers what `create_app` receives; `fail` names the app whose creation fails. */
function wizardBackend(s: StandInShell, st: FakeBackend, scan: ProjectCandidate[], options: { inspect?: (path: string) => PortControlInfo; fail?: string; folder?: string } = {}) {
  s.handle("plugin:dialog|open", () => options.folder ?? "/home/dev/mono")
    .handle("scan_projects", () => scan)
    .handle("scan_folder_projects", () => scan)
    .handle("detect_project_icon_cmd", () => null)
    .handle("inspect_project_port", ({ projectPath }) => options.inspect?.(projectPath as string) ?? { canApply: true, nativePort: null, reason: null })
    .handle("create_app", ({ params }) => {
      const p = params as CreateAppParams;
      if (p.name === options.fail) throw new Error(`Failed to save config: disk full (${p.name})`);
      st.config = { ...st.config, apps: [...st.config.apps, makeApp(`id-${p.name}`, { name: p.name, subfolder: p.subfolder, port: p.port ?? null })] };
      return st.config;
    });
}

const sheet = (page: Page) => page.getByRole("dialog");

describe("add-app wizard", () => {
  test("a folder with two projects, both configured, is added as two apps in order", async () => {
    const scan = [candidate("/home/dev/mono", "api", { scripts: { dev: ["node watch.js"], build: [], start: ["node api.js"] } }), candidate("/home/dev/mono", "web")];
    const state: FakeBackend = { config: makeConfig([]), summary: makeSummary(), snapshots: [] };
    const { page, shell } = await open(state, (s, st) => wizardBackend(s, st, scan));

    await page.getByRole("button", { name: "Add your first app" }).click();
    await sheet(page).getByText("Add app · 1/2").waitFor();
    await sheet(page).getByRole("button", { name: "Choose local folder…" }).click();
    expect((await shell.waitForCalls("plugin:dialog|open"))[0]).toMatchObject({ directory: true, multiple: false, title: "Select project folder" });
    await sheet(page).getByText("Add app · 2/4").waitFor();
    await sheet(page).getByRole("button", { name: "Continue" }).click();

    // First page: the detected dev command is chosen, the name edited.
    await sheet(page).getByText("Add app · 3/4").waitFor();
    await expect.poll(() => sheet(page).getByRole("button", { name: "node watch.js" }).getAttribute("aria-pressed")).toBe("true");
    await sheet(page).getByLabel("App name").fill("  API server ");
    await sheet(page).getByRole("button", { name: "Continue" }).click();
    await sheet(page).getByText("Add app · 4/4").waitFor();
    await sheet(page).getByLabel("Enable Build command").uncheck();
    await sheet(page).getByRole("button", { name: "Add 2 apps" }).click();

    const created = (await shell.waitForCalls("create_app", 2)).map((a) => a.params as CreateAppParams);
    expect(created.map((p) => [p.name, p.subfolder, p.devCommand, p.startCommand, p.buildEnabled, p.packagePath, p.groupId, p.groupLabel])).toEqual([
      ["API server", "/home/dev/mono/api", "node watch.js", "node api.js", true, "api", "/home/dev/mono", "mono"],
      ["web", "/home/dev/mono/web", "npm run dev", "npm run start", false, "web", "/home/dev/mono", "mono"],
    ]);
    // Both share the batch's icon, and the sheet closes once both exist.
    expect(created[0].icon).toBe(created[1].icon);
    await expect.poll(() => sheet(page).count()).toBe(0);
    await page.locator('[data-app-id="id-web"]').first().waitFor();
  });

  test("a port held by a registered app opens the conflict dialog; confirming switches Auto on with the suggested port", async () => {
    const scan = [candidate("/home/dev/shop", ".")];
    const config = makeConfig([makeApp("blog", { name: "blog", port: 3000 })]);
    config.portRegistry = { min: 3000, max: 3999, reserved: [3001], enabled: true };
    const state: FakeBackend = { config, summary: makeSummary(), snapshots: [] };
    const { page, shell } = await open(state, (s, st) =>
      wizardBackend(s, st, scan, { inspect: () => ({ canApply: true, nativePort: 3000, reason: null }) }),
    );

    await page.getByRole("button", { name: "Add app" }).click();
    await sheet(page).getByRole("button", { name: "Choose local folder…" }).click();
    await sheet(page).getByRole("button", { name: "Continue" }).click();
    await sheet(page).getByText("Port 3000 is already used by blog. Turn on auto allocation to get a free port.").waitFor();
    await sheet(page).getByRole("button", { name: "Add app" }).click();

    const conflict = page.getByRole("alertdialog");
    await conflict.getByText("Port already in use").waitFor();
    await conflict.getByText(/is already used by blog/).waitFor();
    expect(shell.callsOf("create_app")).toHaveLength(0);
    await conflict.getByRole("button", { name: "Use port 3002" }).click();

    const [params] = (await shell.waitForCalls("create_app")).map((a) => a.params as CreateAppParams);
    expect(params).toMatchObject({ name: "shop", port: 3002, autoPort: true, packagePath: "." });
  });

  test("a failing second creation shows its text, keeps the sheet open and the first app registered", async () => {
    const scan = [candidate("/home/dev/mono", "api"), candidate("/home/dev/mono", "web")];
    const state: FakeBackend = { config: makeConfig([]), summary: makeSummary(), snapshots: [] };
    const { page, shell } = await open(state, (s, st) => wizardBackend(s, st, scan, { fail: "web" }));

    await page.getByRole("button", { name: "Add your first app" }).click();
    await sheet(page).getByRole("button", { name: "Choose local folder…" }).click();
    await sheet(page).getByRole("button", { name: "Continue" }).click();
    await sheet(page).getByRole("button", { name: "Continue" }).click();
    await sheet(page).getByRole("button", { name: "Add 2 apps" }).click();

    await sheet(page).getByRole("alert").getByText("Failed to save config: disk full (web)").waitFor();
    expect(shell.callsOf("create_app")).toHaveLength(2);
    expect(state.config.apps.map((a) => a.name)).toEqual(["api"]);
    await expect.poll(() => sheet(page).getByRole("button", { name: "Add 2 apps" }).isEnabled()).toBe(true);
  });
});

describe("bulk import", () => {
  test("a registered candidate is shown locked and never created", async () => {
    const root = "/home/dev/work";
    const scan = [candidate(root, "services/auth"), candidate(root, "services/billing"), candidate(root, "services/mail"), candidate(root, "web")];
    const known = makeApp("known", { name: "billing", subfolder: `${root}/services/billing` });
    const state: FakeBackend = { config: makeConfig([known]), summary: makeSummary(), snapshots: [] };
    const { page, shell } = await open(state, (s, st) => wizardBackend(s, st, scan, { folder: root }));

    await page.getByRole("banner").getByRole("button", { name: "More options" }).click();
    await page.getByRole("menuitem", { name: "Scan folder" }).click();
    await sheet(page).getByText("Bulk import · 1/2").waitFor();
    await sheet(page).getByRole("button", { name: "Choose folder to scan…" }).click();
    expect((await shell.waitForCalls("plugin:dialog|open"))[0]).toMatchObject({ directory: true, title: "Select folder to scan" });
    await sheet(page).getByRole("button", { name: "Scan & continue" }).click();

    await sheet(page).getByText("4 projects in 2 projects").waitFor();
    await sheet(page).getByText("· 1 registered").waitFor();
    const billing = sheet(page).getByRole("checkbox", { name: "billing" });
    expect(await billing.isDisabled()).toBe(true);
    // web is alone in its group and starts picked; services has two open candidates and starts empty.
    expect(await sheet(page).getByRole("checkbox", { name: "web" }).isChecked()).toBe(true);
    const services = sheet(page).getByRole("checkbox", { name: "services" });
    expect(await services.isChecked()).toBe(false);
    await sheet(page).getByRole("checkbox", { name: "auth" }).check();
    expect(await services.evaluate((el) => (el as HTMLInputElement).indeterminate)).toBe(true);
    await services.check();
    expect(await billing.isChecked()).toBe(false);
    await sheet(page).getByRole("button", { name: "Add 3 apps" }).click();

    const created = (await shell.waitForCalls("create_app", 3)).map((a) => a.params as CreateAppParams);
    expect(created.map((p) => [p.name, p.packagePath, p.groupId])).toEqual([
      ["auth", "services/auth", root],
      ["mail", "services/mail", root],
      ["web", "web", root],
    ]);
    await expect.poll(() => sheet(page).count()).toBe(0);
  });
});

describe("log panel", () => {
  test("follows a start, switches tabs, copies and clears", async () => {
    const web = makeApp("web", { name: "web", port: 5173 });
    const api = makeApp("api", { name: "api" });
    const state: FakeBackend = { config: makeConfig([api, web]), summary: makeSummary(), snapshots: [] };
    const stored: Record<string, Array<{ id: number; stream: string; text: string; timestamp: string }>> = {
      "api:dev": [{ id: 1, stream: "stdout", text: "api old line", timestamp: "2026-01-01T10:00:00+00:00" }],
      "web:prod": [{ id: 2, stream: "stdout", text: "prod served", timestamp: "2026-01-01T10:00:01+00:00" }],
    };
    const { page, shell } = await open(state, (s, st) => {
      s.handle("get_logs", ({ appId, mode }) => stored[`${appId}:${mode}`] ?? [])
        .handle("copy_logs_report", ({ appId, mode }) => `report of ${appId} ${mode}`)
        .handle("clear_logs", ({ appId, mode }) => {
          delete stored[`${appId}:${mode}`];
          return null;
        })
        .handle("process_start", ({ appId, mode }) => {
          st.snapshots = [snapshot(appId as string, mode as "dev", { port: 5173 })];
          return { appId, mode, status: "starting", pid: null, hasError: false, lastExitCode: null };
        });
    });
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
    const panel = page.getByRole("complementary", { name: "Log panel" });

    await page.locator('[role=listitem][data-app-id="api"]').click({ position: { x: 60, y: 10 } });
    await panel.getByText("api old line").waitFor();

    // Starting another app moves the open panel to it.
    await page.locator('[role=listitem][data-app-id="web"]').getByRole("button", { name: "Start" }).click();
    await panel.getByText("Dev", { exact: true }).waitFor();
    await expect.poll(() => shell.callsOf("get_logs").some((a) => a.appId === "web" && a.mode === "dev")).toBe(true);
    // The store's answer replaces the list; lines sent before it arrives would be its to carry.
    await shell.waitForAnswers("get_logs");
    await shell.emit("log-line", { appId: "web", mode: "dev", stream: "stdout", text: "\u001b[32mready\u001b[0m in 120 ms" });
    await shell.emit("log-line", { appId: "web", mode: "prod", stream: "stdout", text: "not this tab" });
    await shell.emit("log-line", { appId: "web", mode: "dev", stream: "stderr", text: "warn: slow" });
    await panel.getByText("warn: slow").waitFor();
    const texts = await panel.locator("[data-log-line]").allTextContents();
    expect(texts.map((t) => t.replace(/^\d\d:\d\d:\d\d /, ""))).toEqual(["ready in 120 ms", "warn: slow"]);
    expect(texts[0]).toMatch(/^\d\d:\d\d:\d\d /);

    await panel.getByRole("tab", { name: "Prod & Build" }).click();
    await panel.getByText("prod served").waitFor();
    expect(shell.callsOf("update_app").at(-1)).toMatchObject({ app: { id: "web", preferredMode: "prod" } });
    await panel.getByRole("tab", { name: "Dev" }).click();
    await panel.getByText("Waiting for output…").or(panel.locator("[data-log-line]").first()).waitFor();

    await shell.emit("log-line", { appId: "web", mode: "dev", stream: "stdout", text: "after switch" });
    await panel.getByText("after switch").waitFor();
    await shell.emit("log-line", { appId: "web", mode: "dev", stream: "stdout", text: "<b>bold?</b>" });
    await panel.getByText("<b>bold?</b>").waitFor();
    expect(await panel.locator("b").count()).toBe(0);
    // A long burst: the view follows the end, and only the rows in view are in the document.
    await page.evaluate(() => {
      const shell = (window as unknown as { __ORVEL__: { __dispatchBatch(list: Array<[string, unknown]>): void } }).__ORVEL__;
      shell.__dispatchBatch(Array.from({ length: 600 }, (_, i) => ["log-line", { appId: "web", mode: "dev", stream: "stdout", text: `burst ${i}` }]));
    });
    await panel.getByText("burst 599", { exact: true }).waitFor();
    expect(await panel.locator("[data-log-line]").count()).toBeLessThan(120);
    await panel.getByRole("button", { name: "Copy logs" }).click();
    expect((await shell.waitForCalls("copy_logs_report"))[0]).toEqual({ appId: "web", mode: "dev" });
    await expect.poll(() => page.evaluate(() => navigator.clipboard.readText())).toBe("report of web dev");

    await panel.getByRole("button", { name: "Clear" }).click();
    expect((await shell.waitForCalls("clear_logs"))[0]).toEqual({ appId: "web", mode: "dev" });
    await panel.getByText("Waiting for output…").waitFor();
    expect(await panel.getByRole("button", { name: "Copy logs" }).isDisabled()).toBe(true);
  });
});
