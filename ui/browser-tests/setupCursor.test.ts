import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import type { CursorSettings } from "../src/api/types";
import { openPage, useBrowser, type StandInShell } from "./harness";
import { installBackend, makeApp, makeConfig, makeSummary, snapshot, type FakeBackend } from "./fixtures";

const session = useBrowser(beforeAll, afterAll);

const stored = (overrides: Partial<CursorSettings> = {}): CursorSettings => ({
  cliPath: "agent",
  apiKey: null,
  apiKeySet: false,
  autoBuildOnStop: true,
  autoFixOnBuildFail: false,
  httpPort: 19420,
  ...overrides,
});

const delay = (ms: number) => new Promise((done) => setTimeout(done, ms));

/** A backend that keeps the editor settings as the real one does: the key is only ever a flag. */
function cursorBackend(shell: StandInShell, initial: CursorSettings, saveMs = 0) {
  const backend = { settings: initial, key: initial.apiKeySet ? "stored-key" : null as string | null, inFlight: 0, maxInFlight: 0 };
  shell
    .handle("get_cursor_settings", () => ({ ...backend.settings, apiKey: null, apiKeySet: backend.key != null }))
    .handle("update_cursor_settings", async ({ settings }) => {
      backend.inFlight += 1;
      backend.maxInFlight = Math.max(backend.maxInFlight, backend.inFlight);
      await delay(saveMs);
      backend.inFlight -= 1;
      const next = settings as CursorSettings;
      if (next.apiKey === "") backend.key = null;
      else if (next.apiKey != null) backend.key = next.apiKey;
      backend.settings = { ...next, apiKey: null };
      return null;
    });
  return backend;
}

async function openDialog(setup: (shell: StandInShell) => void, state: FakeBackend = emptyBackend()): Promise<{ page: Page; shell: StandInShell }> {
  const opened = await openPage(session.browser, session.url, {
    setup: (s) => {
      installBackend(s, state);
      setup(s);
    },
  });
  opened.page.setDefaultTimeout(10_000);
  await showDialog(opened.page, state.config.apps.length > 0);
  return opened;
}

const emptyBackend = (): FakeBackend => ({ config: makeConfig([]), summary: makeSummary(), snapshots: [] });

async function showDialog(page: Page, withRows = false) {
  // Rows have their own "More options" button; the toolbar's comes first.
  if (withRows) await page.locator("[role=listitem]").first().waitFor();
  await page.getByRole("button", { name: "More options" }).first().click();
  await page.getByRole("menuitem", { name: "Setup Cursor" }).click();
  await page.getByRole("dialog", { name: "Setup Cursor" }).waitFor();
}

const keyField = (page: Page) => page.getByLabel("Cursor API token");
const pathField = (page: Page) => page.getByLabel("CLI path");
const keySetMark = (page: Page) => page.getByTestId("cursor-key-set");

describe("Setup Cursor dialog", () => {
  test("a key typed fast during slow saves keeps every character, saves on a pause and on leaving the field, and is not shown back", async () => {
    let backend!: ReturnType<typeof cursorBackend>;
    const { page, shell } = await openDialog((s) => (backend = cursorBackend(s, stored(), 1500)));
    const field = keyField(page);
    await expect.poll(() => field.isEnabled()).toBe(true);
    expect(await field.getAttribute("type")).toBe("password");
    expect(await keySetMark(page).count()).toBe(0);

    await field.click();
    await page.keyboard.type("key_first");
    // One save after the pause, not one per keystroke.
    const [first] = await shell.waitForCalls("update_cursor_settings", 1);
    expect(first).toEqual({ settings: { cliPath: "agent", apiKey: "key_first", autoBuildOnStop: true, autoFixOnBuildFail: false, httpPort: 19420 } });

    // The save is still running: the field stays editable and nothing typed now is lost.
    expect(await field.isEnabled()).toBe(true);
    const rest = "_then-a-much-longer-tail-typed-at-full-speed-0123456789";
    await page.keyboard.type(rest);
    expect(await field.inputValue()).toBe(`key_first${rest}`);
    await page.keyboard.press("Tab");

    const calls = await shell.waitForCalls("update_cursor_settings", 2);
    expect((calls[1].settings as CursorSettings).apiKey).toBe(`key_first${rest}`);
    await keySetMark(page).waitFor();
    expect(await field.inputValue()).toBe("");
    expect(await field.getAttribute("placeholder")).toContain("set");
    expect(await page.content()).not.toContain("key_first");
    expect(shell.callsOf("update_cursor_settings")).toHaveLength(2);
    expect(backend.maxInFlight).toBe(1);
    expect(backend.key).toBe(`key_first${rest}`);

    // Focusing and leaving the emptied field again leaves the stored key alone.
    await field.click();
    await pathField(page).fill("/opt/agent");
    await page.keyboard.press("Tab");
    const later = await shell.waitForCalls("update_cursor_settings", 3);
    expect(later).toHaveLength(3);
    expect(later[2].settings).toMatchObject({ cliPath: "/opt/agent", apiKey: null });
    expect(backend.key).toBe(`key_first${rest}`);
  });

  test("a keyring that cannot be used is told in the dialog until it keeps a key", async () => {
    const reason = "the keyring wants a password to be typed (it is locked, or there is no default keyring)";
    const { page } = await openDialog((s) => {
      const backend = cursorBackend(s, stored());
      s.handle("get_cursor_settings", () => ({ ...backend.settings, apiKey: null, apiKeySet: false, keyringError: reason }));
    });
    const notice = page.getByTestId("cursor-keyring-error");
    await notice.waitFor();
    expect(await notice.textContent()).toBe(`The keyring cannot be used, so the API token cannot be saved and Cursor hooks cannot be installed: ${reason}`);

    await keyField(page).fill("key_now-kept");
    await page.keyboard.press("Tab");
    await keySetMark(page).waitFor();
    expect(await notice.count()).toBe(0);
  });

  test("a stored key shows as set; path changes keep it; emptying a typed key removes it; Detect and Browse", async () => {
    let backend!: ReturnType<typeof cursorBackend>;
    let detected: string | null = null;
    const { page, shell } = await openDialog((s) => {
      backend = cursorBackend(s, stored({ apiKeySet: true }));
      s.handle("detect_cursor_cli", () => detected).handle("plugin:dialog|open", () => "/usr/local/bin/agent");
    });
    await expect.poll(() => keyField(page).isEnabled()).toBe(true);
    expect(await keyField(page).inputValue()).toBe("");
    await keySetMark(page).waitFor();
    expect(await pathField(page).inputValue()).toBe("agent");

    await pathField(page).fill("/opt/cursor/agent");
    await page.keyboard.press("Tab");
    let calls = await shell.waitForCalls("update_cursor_settings", 1);
    expect(calls[0].settings).toMatchObject({ cliPath: "/opt/cursor/agent", apiKey: null });
    expect(backend.key).toBe("stored-key");

    await keyField(page).click();
    await page.keyboard.type("key_tmp");
    calls = await shell.waitForCalls("update_cursor_settings", 2);
    expect(calls[1].settings).toMatchObject({ apiKey: "key_tmp" });
    await page.keyboard.press("Control+A");
    await page.keyboard.press("Backspace");
    calls = await shell.waitForCalls("update_cursor_settings", 3);
    expect(calls[2].settings).toMatchObject({ apiKey: "", cliPath: "/opt/cursor/agent" });
    // The call is recorded as it arrives; the stand-in's store takes it a turn later.
    await expect.poll(() => backend.key).toBeNull();
    await page.keyboard.press("Tab");
    expect(await keySetMark(page).count()).toBe(0);

    // Nothing found: an amber note and no save.
    await page.getByRole("button", { name: "Detect" }).click();
    const note = page.getByRole("status");
    await note.getByText("Couldn’t find a Cursor CLI. Install it, then paste the path from which agent.").waitFor();
    expect(await note.getAttribute("class")).toContain("text-warning");
    expect(shell.callsOf("update_cursor_settings")).toHaveLength(3);

    detected = "/home/dev/.local/bin/agent";
    await page.getByRole("button", { name: "Detect" }).click();
    await note.getByText("Found /home/dev/.local/bin/agent").waitFor();
    expect(await note.getAttribute("class")).toContain("text-success");
    calls = await shell.waitForCalls("update_cursor_settings", 4);
    expect(calls[3].settings).toMatchObject({ cliPath: "/home/dev/.local/bin/agent", apiKey: null });

    await page.getByRole("button", { name: "Browse" }).click();
    calls = await shell.waitForCalls("update_cursor_settings", 5);
    expect(calls[4].settings).toMatchObject({ cliPath: "/usr/local/bin/agent" });
    expect(shell.callsOf("plugin:dialog|open")[0]).toMatchObject({
      directory: false,
      title: "Choose Cursor CLI binary",
      defaultPath: "/home/dev/.local/bin/agent",
    });
    await expect.poll(() => note.count()).toBe(0);
    expect(await pathField(page).inputValue()).toBe("/usr/local/bin/agent");

    // Each opening asks the backend afresh.
    await page.getByRole("button", { name: "Close" }).click();
    await expect.poll(() => page.getByRole("dialog").count()).toBe(0);
    await showDialog(page);
    await shell.waitForCalls("get_cursor_settings", 2);
    await expect.poll(() => pathField(page).inputValue()).toBe("/usr/local/bin/agent");
  });

  test("a failed save shows its text and is sent again after the next change; a failed load keeps the fields disabled", async () => {
    let fail = true;
    const { page, shell } = await openDialog((s) => {
      s.handle("get_cursor_settings", () => stored()).handle("update_cursor_settings", () => {
        if (fail) throw new Error("Failed to write config: disk full");
        return null;
      });
    });
    await expect.poll(() => pathField(page).isEnabled()).toBe(true);
    await pathField(page).fill("/opt/agent");
    await page.keyboard.press("Tab");
    await page.getByRole("alert").getByText("Failed to write config: disk full").waitFor();
    fail = false;
    await pathField(page).fill("/opt/agent2");
    await page.keyboard.press("Tab");
    const calls = await shell.waitForCalls("update_cursor_settings", 2);
    expect(calls[1].settings).toMatchObject({ cliPath: "/opt/agent2" });
    await expect.poll(() => page.getByRole("alert").count()).toBe(0);

    const broken = await openDialog((s) => s.handle("get_cursor_settings", () => Promise.reject(new Error("no config"))));
    await broken.shell.waitForCalls("get_cursor_settings");
    expect(await keyField(broken.page).isDisabled()).toBe(true);
    expect(await pathField(broken.page).isDisabled()).toBe(true);
  });

  test("a key saved here offers Fix with Cursor in a failed app's menu once the dialog closes", async () => {
    const state: FakeBackend = {
      config: makeConfig([makeApp("web", { name: "Web" })]),
      summary: makeSummary(),
      snapshots: [snapshot("web", "dev", { status: "stopped", hasError: true })],
    };
    let backend!: ReturnType<typeof cursorBackend>;
    const { page, shell } = await openDialog((s) => {
      backend = cursorBackend(s, stored());
      s.handle("get_config", () => ({ ...state.config, cursor: { ...backend.settings, apiKey: null, apiKeySet: backend.key != null } }))
        .handle("copy_logs_report", () => "")
        .handle("cursor_fix_error", () => null);
    }, state);
    await expect.poll(() => keyField(page).isEnabled()).toBe(true);
    await keyField(page).fill("key_live");
    await page.keyboard.press("Tab");
    await shell.waitForCalls("update_cursor_settings");
    await page.getByRole("button", { name: "Close" }).click();

    const row = page.locator('[role=listitem][data-app-id="web"]');
    await row.getByRole("button", { name: "More options" }).click();
    const fix = page.getByRole("menuitem", { name: "Fix with Cursor" });
    await fix.click();
    expect((await shell.waitForCalls("cursor_fix_error"))[0]).toEqual({ appId: "web", mode: "dev" });
  });
});
