import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Locator, Page } from "playwright-core";
import type { AppEntry } from "../src/api/types";
import { openPage, useBrowser, type StandInShell } from "./harness";
import { groupApps, installBackend, makeApp, makeConfig, makeSummary, snapshot, type FakeBackend } from "./fixtures";

const chromium = useBrowser(beforeAll, afterAll);

async function open(state: FakeBackend, setup?: (shell: StandInShell, state: FakeBackend) => void): Promise<{ page: Page; shell: StandInShell; state: FakeBackend }> {
  const { page, shell } = await openPage(chromium.browser, chromium.url, {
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

describe("a press on a row's disabled button", () => {
  // Each case puts one of the row's buttons out of use, then presses it with the pointer where a
  // user would: the press is the button's, so the row is not selected and its logs do not open.
  const cases: Array<{ name: string; app: AppEntry; disable(row: Locator, shell: StandInShell): Promise<Locator> }> = [
    {
      name: "a double click on Start: the second press falls on the start in flight",
      app: makeApp("web"),
      async disable(web, shell) {
        const start = web.getByRole("button", { name: "Start" });
        const box = (await start.boundingBox())!;
        await web.page().mouse.dblclick(box.x + box.width / 2, box.y + box.height / 2);
        await shell.waitForCalls("process_start");
        return start;
      },
    },
    {
      name: "a press on Building while the build runs",
      app: makeApp("web", { preferredMode: "prod" }),
      async disable(web, shell) {
        await web.getByRole("button", { name: "Build" }).click();
        await shell.waitForCalls("process_build");
        return web.getByRole("button", { name: "Building" });
      },
    },
  ];

  test.each(cases)("$name", async ({ app, disable }) => {
    let release!: () => void;
    const held = new Promise<null>((done) => (release = () => done(null)));
    const state: FakeBackend = { config: makeConfig([app]), summary: makeSummary(), snapshots: [] };
    const { page, shell } = await open(state, (s) => s.handle("process_start", () => held).handle("process_build", () => null));
    const web = row(page, "web");
    const panel = page.getByRole("complementary", { name: "Log panel" });
    const button = await disable(web, shell);
    await expect.poll(() => button.isDisabled()).toBe(true);

    const noPanel = async () => {
      // A press is handled before the mouse call returns; a frame later its render is painted.
      await page.evaluate(() => new Promise(requestAnimationFrame));
      expect(await panel.count()).toBe(0);
    };
    await noPanel();
    const box = (await button.boundingBox())!;
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await noPanel();
    expect(shell.callsOf("process_start").length + shell.callsOf("process_build").length).toBe(1);
    await expect.poll(() => button.isDisabled()).toBe(true);
    // The row's body still selects it, so the panel above would have shown a press that reached it.
    await web.getByTestId("app-name").click();
    await panel.waitFor();
    release();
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

describe("build button", () => {
  test("follows build-started and build-finished, and returns to Build four seconds after", async () => {
    const state: FakeBackend = {
      config: makeConfig([makeApp("site", { preferredMode: "prod" })]),
      summary: makeSummary(),
      snapshots: [],
    };
    const { page, shell } = await open(state, (s) => s.handle("process_build", () => null));
    const site = row(page, "site");
    const build = site.locator("[data-build-state]");
    await expect.poll(() => build.getAttribute("data-build-state")).toBe("idle");
    await build.click();
    expect(await shell.waitForCalls("process_build")).toEqual([{ appId: "site" }]);
    await expect.poll(() => build.getAttribute("data-build-state")).toBe("building");
    // While the prod server is not running a build shows the row as waiting, without Start.
    state.summary = makeSummary({ buildingAppIds: ["site"] });
    await shell.emit("build-started", { appId: "site" });
    await site.getByRole("img", { name: "Waiting" }).waitFor();
    await expect.poll(() => site.getByRole("button", { name: "Start" }).count()).toBe(0);

    state.summary = makeSummary();
    await shell.emit("build-finished", { appId: "site", exitCode: 2 });
    await expect.poll(() => build.getAttribute("data-build-state")).toBe("failed");
    expect(await build.getAttribute("title")).toBe("Build failed");
    await site.getByRole("button", { name: "Start" }).waitFor();
    await expect.poll(() => build.getAttribute("data-build-state"), { timeout: 8_000 }).toBe("idle");

    await shell.emit("build-started", { appId: "site" });
    await shell.emit("build-finished", { appId: "site", exitCode: 0 });
    await expect.poll(() => build.getAttribute("title")).toBe("Build succeeded");
    // A rejected build shows the failed mark.
    await expect.poll(() => build.getAttribute("data-build-state"), { timeout: 8_000 }).toBe("idle");
    shell.handle("process_build", () => {
      throw new Error("App not found");
    });
    await build.click();
    await expect.poll(() => build.getAttribute("data-build-state")).toBe("failed");
  });
});

function threeSections(): FakeBackend {
  return {
    config: makeConfig([makeApp("alpha"), ...groupApps("/src/mono", ["a", "b"]), makeApp("omega")]),
    summary: makeSummary(),
    snapshots: [],
  };
}

const sectionKeys = (page: Page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('[aria-label="Apps"] > *')].map((el) =>
      el.getAttribute("data-section-key") ?? `app:${el.getAttribute("data-app-id")}`,
    ),
  );

describe("reordering", () => {
  test("a pointer drag past 6 px moves a section and saves the whole order", async () => {
    const { page, shell } = await open(threeSections());
    await expect.poll(() => sectionKeys(page)).toEqual(["group:/src/mono", "app:alpha", "app:omega"]);
    const handle = row(page, "omega").getByRole("button", { name: "Drag to reorder" });
    const target = page.locator('[data-section-key="group:/src/mono"]');

    // A move of 4 px is a click, not a drag: nothing is saved.
    const start = (await handle.boundingBox())!;
    await page.mouse.move(start.x + 4, start.y + 4);
    await page.mouse.down();
    await page.mouse.move(start.x + 4, start.y + 1, { steps: 2 });
    await page.mouse.up();

    const goal = (await target.boundingBox())!;
    await page.mouse.move(start.x + 4, start.y + 4);
    await page.mouse.down();
    await page.mouse.move(start.x + 4, start.y - 10, { steps: 4 });
    await page.mouse.move(goal.x + 20, goal.y + 5, { steps: 10 });
    await page.mouse.up();
    const saved = await shell.waitForCalls("save_section_order");
    expect(saved).toEqual([{ sectionOrder: ["app:omega", "group:/src/mono", "app:alpha"] }]);
    await expect.poll(() => sectionKeys(page)).toEqual(["app:omega", "group:/src/mono", "app:alpha"]);
  });

  test("the keyboard moves a section with space and the arrow keys", async () => {
    const { page, shell } = await open(threeSections());
    await row(page, "alpha").waitFor();
    await row(page, "alpha").getByRole("button", { name: "Drag to reorder" }).focus();
    await page.keyboard.press("Space");
    await page.getByText("app:alpha was moved over droppable area app:alpha", { exact: false }).waitFor({ state: "attached" });
    // The drag library starts listening for the arrow keys a task after the pick-up, so a key
    // pressed at once can go unheard on a busy machine: press again until the move is announced,
    // as a person would (omega is the last section, so a further press keeps it there). The drop
    // must wait for the announcement too.
    const overOmega = page.getByText("moved over droppable area app:omega", { exact: false });
    await expect
      .poll(async () => {
        await page.keyboard.press("ArrowDown");
        return overOmega.count();
      })
      .toBeGreaterThan(0);
    await page.keyboard.press("Space");
    const saved = await shell.waitForCalls("save_section_order");
    expect(saved[0]).toEqual({ sectionOrder: ["group:/src/mono", "app:omega", "app:alpha"] });
  });

  test("a search that keeps every row in view hides their handles without touching the rows, and clearing it shows them again", async () => {
    const apps = Array.from({ length: 6 }, (_, i) => makeApp(`app-${i}`));
    const { page } = await open({ config: makeConfig(apps), summary: makeSummary(), snapshots: [] });
    await row(page, "app-5").waitFor();
    const handles = page.getByRole("button", { name: "Drag to reorder" });
    await expect.poll(() => handles.count()).toBe(6);
    // Every app matches "app": only whether the list can be reordered changes.
    await page.evaluate(() => {
      const w = window as unknown as { changed: string[] };
      w.changed = [];
      new MutationObserver((records) => {
        for (const r of records) if (r.type === "childList") w.changed.push((r.target as HTMLElement).closest("[data-app-id]")?.getAttribute("data-app-id") ?? "list");
      }).observe(document.querySelector("[role=list]")!, { subtree: true, childList: true });
    });
    const field = page.getByPlaceholder("Search apps…");
    await field.fill("app");
    await expect.poll(() => handles.count()).toBe(0);
    await field.fill("");
    await expect.poll(() => handles.count()).toBe(6);
    expect(await page.evaluate(() => (window as unknown as { changed: string[] }).changed)).toEqual([]);
    // Shown again, a handle still starts a keyboard drag.
    await row(page, "app-0").getByRole("button", { name: "Drag to reorder" }).focus();
    await page.keyboard.press("Space");
    await page.getByText("app:app-0 was moved over droppable area app:app-0", { exact: false }).waitFor({ state: "attached" });
    await page.keyboard.press("Escape");
  });

  test("a search disables dragging", async () => {
    const { page } = await open(threeSections());
    await row(page, "alpha").waitFor();
    await page.getByPlaceholder("Search apps…").fill("a");
    await expect.poll(() => page.getByRole("button", { name: "Drag to reorder" }).count()).toBe(0);
    await page.getByRole("button", { name: "Clear search" }).click();
    await expect.poll(() => page.getByRole("button", { name: "Drag to reorder" }).count()).toBe(3);
  });
});

describe("search", () => {
  test("a key filters the rows in the same task that shows it in the field", async () => {
    const apps = Array.from({ length: 40 }, (_, i) => makeApp(`app-${String(i).padStart(2, "0")}`));
    const { page } = await open({ config: makeConfig(apps), summary: makeSummary(), snapshots: [] });
    await row(page, "app-00").waitFor();
    // The key's input event and what React does for it before the task ends; nothing after.
    const seen = await page.evaluate(() => {
      const field = document.querySelector<HTMLInputElement>('input[placeholder="Search apps…"]')!;
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(field, "7");
      field.dispatchEvent(new Event("input", { bubbles: true }));
      return [...document.querySelectorAll("[role=listitem][data-app-id]")].map((e) => e.getAttribute("data-app-id"));
    });
    expect(seen).toEqual(["app-07", "app-17", "app-27", "app-37"]);
  });
});

describe("rows in view", () => {
  test("a key in the search hands the rows' elements to the apps that come in, each showing only its own state", async () => {
    const apps = Array.from({ length: 40 }, (_, i) => makeApp(`app-${String(i).padStart(2, "0")}`));
    const { page, shell } = await open({ config: makeConfig(apps), summary: makeSummary(), snapshots: [] }, (s) =>
      s.handle("process_start", ({ appId }) => {
        throw new Error(`Workspace not found: /home/dev/${String(appId)}`);
      }),
    );
    const seven = row(page, "app-07");
    await seven.getByRole("button", { name: "prod" }).click();
    await expect.poll(() => seven.getByRole("button", { name: "prod" }).getAttribute("aria-pressed")).toBe("true");
    await seven.getByRole("button", { name: "Start" }).click();
    await seven.getByRole("alert").getByText("Workspace not found: /home/dev/app-07", { exact: true }).waitFor();

    // Each element is marked with the app it showed before the key, and every element taken out of
    // the list (a move is one taken out and put back) is counted.
    await page.evaluate(() => {
      const list = document.querySelector("[role=list]")!;
      for (const e of list.querySelectorAll<HTMLElement>("[role=listitem][data-app-id]")) (e as HTMLElement & { shown?: string }).shown = e.dataset.appId;
      const w = window as unknown as { taken: string[] };
      w.taken = [];
      new MutationObserver((records) => {
        for (const r of records) for (const n of r.removedNodes) if ((n as HTMLElement & { shown?: string }).shown) w.taken.push((n as HTMLElement & { shown?: string }).shown!);
      }).observe(list, { childList: true });
    });
    await page.getByPlaceholder("Search apps…").fill("1");
    await row(page, "app-12").waitFor();
    const handedOver = await page.evaluate(() =>
      [...document.querySelectorAll<HTMLElement>("[role=listitem][data-app-id]")].map((e) => [e.dataset.appId, (e as HTMLElement & { shown?: string }).shown ?? null]),
    );
    // The elements are handed over where they stand: at most one is taken out of the list and put
    // back (a move, which has the engine style and lay out the element anew), where keeping the
    // apps that stayed at their elements moved nine. app-07's element went to an app that came in.
    expect((await page.evaluate(() => (window as unknown as { taken: string[] }).taken)).length).toBeLessThanOrEqual(1);
    const taker = handedOver.find(([, shown]) => shown === "app-07")?.[0];
    expect(taker).toMatch(/^app-1\d$/);
    expect(handedOver.filter(([now, shown]) => shown != null && shown !== now).length).toBeGreaterThan(3);

    // What app-07's row held stays with app-07: neither its failure nor its chosen mode shows on
    // the app that took its element.
    const took = row(page, taker!);
    expect(await took.getByRole("alert").count()).toBe(0);
    expect(await took.getByRole("button", { name: "dev" }).getAttribute("aria-pressed")).toBe("true");
    expect(await took.getByRole("button", { name: "Start" }).isEnabled()).toBe(true);
    expect(await page.getByRole("alert").count()).toBe(0);

    // The handed-over row's buttons act on the app it shows now.
    await took.getByRole("button", { name: "Start" }).click();
    expect((await shell.waitForCalls("process_start", 2))[1]).toEqual({ appId: taker, mode: "dev" });
    await took.getByRole("alert").getByText(`Workspace not found: /home/dev/${taker}`, { exact: true }).waitFor();
    await took.getByRole("button", { name: "More options" }).click();
    await page.getByRole("menu", { name: `Actions for ${taker}` }).waitFor();
  });

  test("a key that shows fewer rows keeps the others' elements out of the list, and the next key that shows more takes them", async () => {
    const apps = Array.from({ length: 40 }, (_, i) => makeApp(`app-${String(i).padStart(2, "0")}`));
    const { page } = await open({ config: makeConfig(apps), summary: makeSummary(), snapshots: [] });
    await row(page, "app-00").waitFor();
    const field = page.getByPlaceholder("Search apps…");
    await field.fill("1");
    await row(page, "app-19").waitFor();
    await page.evaluate(() => {
      for (const e of document.querySelectorAll<HTMLElement>("[role=listitem][data-app-id]")) (e as HTMLElement & { made?: true }).made = true;
    });
    await field.fill("12");
    await expect.poll(() => page.getByRole("listitem").count()).toBe(1);
    // The rows let go are neither seen nor in the list.
    expect(await page.evaluate(() => [...document.querySelectorAll("[data-app-id]")].map((e) => e.getAttribute("data-app-id")))).toEqual(["app-12"]);
    await expect.poll(() => page.locator("[role=list] > :not([hidden])").count()).toBe(1);

    await field.fill("1");
    await row(page, "app-19").waitFor();
    const rows = await page.evaluate(() =>
      [...document.querySelectorAll<HTMLElement>("[role=listitem][data-app-id]")].map((e) => [e.dataset.appId, (e as HTMLElement & { made?: true }).made === true, e.querySelector("[data-testid=app-name]")?.textContent]),
    );
    expect(rows.map(([id]) => id)).toEqual(["app-01", "app-10", "app-11", "app-12", "app-13", "app-14", "app-15", "app-16", "app-17", "app-18", "app-19", "app-21", "app-31"].slice(0, rows.length));
    // Every row is one of the elements made before, showing its own app's name.
    for (const [id, made, name] of rows) {
      expect(made).toBe(true);
      expect(name).toBe(id);
    }
  });

  test("a row handed between an app that shows only its name and one with a port shows each one's own, in the same place", async () => {
    // Even apps have a port; a key keeps the odd ones, so elements of apps with a port go to apps
    // without one.
    const apps = Array.from({ length: 30 }, (_, i) => makeApp(`app-${String(i).padStart(2, "0")}`, i % 2 === 0 ? { port: 3000 + i } : {}));
    const { page } = await open({ config: makeConfig(apps), summary: makeSummary(), snapshots: [] });
    await row(page, "app-00").getByText(":3000", { exact: true }).waitFor();
    const shown = () =>
      page.evaluate(() =>
        [...document.querySelectorAll<HTMLElement>("[role=listitem][data-app-id]")].map((e) => {
          const name = e.querySelector<HTMLElement>("[data-testid=app-name]")!;
          const more = e.querySelector<HTMLElement>('[aria-label="More options"]')!;
          return {
            id: e.dataset.appId!,
            name: name.textContent,
            nameLeft: Math.round(name.getBoundingClientRect().left - e.getBoundingClientRect().left),
            moreRight: Math.round(e.getBoundingClientRect().right - more.getBoundingClientRect().right),
            height: Math.round(e.getBoundingClientRect().height),
            port: /:\d+/.exec(e.textContent ?? "")?.[0] ?? null,
          };
        }),
      );
    const check = (rows: Awaited<ReturnType<typeof shown>>) => {
      expect(rows.length).toBeGreaterThan(3);
      for (const r of rows) {
        expect(r.name).toBe(r.id);
        const index = Number(r.id.slice(4));
        expect(r.port).toBe(index % 2 === 0 ? `:${3000 + index}` : null);
      }
      // Rows with and without a port line up: the name, the menu button and the height.
      expect(new Set(rows.map((r) => r.nameLeft)).size).toBe(1);
      expect(new Set(rows.map((r) => r.moreRight)).size).toBe(1);
      expect(new Set(rows.map((r) => r.height)).size).toBe(1);
    };
    check(await shown());
    await page.getByPlaceholder("Search apps…").fill("1");
    await row(page, "app-11").waitFor();
    check(await shown());
    await page.getByPlaceholder("Search apps…").fill("");
    await row(page, "app-00").getByText(":3000", { exact: true }).waitFor();
    check(await shown());
  });

  test("a group's card keeps its own chosen mode: a group a key brings into view starts from its own", async () => {
    const roots = Array.from({ length: 20 }, (_, i) => `/src/shop${String(i).padStart(2, "0")}`);
    const apps = roots.flatMap((root) => groupApps(root, ["web", "api"]));
    // Collapsed, a card has its group's own mode switch and Start.
    const { page } = await open({ config: makeConfig(apps, { collapsedGroupIds: roots }), summary: makeSummary(), snapshots: [] });
    const cardMode = (key: string, mode: string) =>
      page.locator(`[data-section-key="group:${key}"]`).getByRole("group", { name: "Mode" }).first().getByRole("button", { name: mode });
    await cardMode("/src/shop00", "prod").click();
    await expect.poll(() => cardMode("/src/shop00", "prod").getAttribute("aria-pressed")).toBe("true");

    await page.getByPlaceholder("Search apps…").fill("shop1");
    await cardMode("/src/shop19", "dev").waitFor();
    const shown = await page.evaluate(() => [...document.querySelectorAll<HTMLElement>("[data-section-key]")].map((e) => e.dataset.sectionKey!.slice(6)));
    expect(shown.length).toBeGreaterThan(1);
    for (const key of shown) expect(await cardMode(key, "dev").getAttribute("aria-pressed"), key).toBe("true");
  });

  test("the drag library is bound to the rows only once the pointer moves over the list, or while the keyboard's focus is in it", async () => {
    const { page } = await open(threeSections());
    const handle = row(page, "alpha").getByRole("button", { name: "Drag to reorder" });
    await handle.waitFor();
    const bound = () => handle.getAttribute("aria-roledescription");
    expect(await bound()).toBeNull();

    // Coming to rest over a row binds nothing yet (a window opened under the pointer gets that
    // much before its first paint); moving on over it does.
    await row(page, "alpha").hover();
    expect(await bound()).toBeNull();
    const over = (await row(page, "alpha").boundingBox())!;
    await page.mouse.move(over.x + over.width / 2 + 3, over.y + over.height / 2);
    expect(await bound()).toBe("sortable");
    await page.getByPlaceholder("Search apps…").hover();
    await expect.poll(bound).toBeNull();

    // Focused from the keyboard, the handle is bound before its keys can start a move.
    await page.getByPlaceholder("Search apps…").focus();
    for (let presses = 0; presses < 20 && !(await handle.evaluate((e) => e === document.activeElement)); presses++) await page.keyboard.press("Tab");
    expect(await handle.evaluate((e) => e === document.activeElement)).toBe(true);
    expect(await bound()).toBe("sortable");
    await page.getByPlaceholder("Search apps…").focus();
    await expect.poll(bound).toBeNull();
  });
});

describe("icon view", () => {
  test("a double click opens a running tile's address; a single click selects it after 350 ms", async () => {
    const state: FakeBackend = {
      config: makeConfig([makeApp("web", { port: 5173 }), makeApp("api", { port: 8080 })], { viewMode: "icons" }),
      summary: makeSummary(),
      snapshots: [snapshot("web", "dev", { port: 5173, stats: { cpuPercent: 1, memoryBytes: 1, portOpen: true } })],
    };
    const { page, shell } = await open(state, (s) => s.handle("process_start", ({ appId, mode }) => ({ appId, mode, status: "starting" })));
    const web = page.locator('[data-app-id="web"]');
    await web.getByRole("img", { name: "Running" }).waitFor();
    await web.dblclick();
    expect(await shell.waitForCalls("plugin:opener|open_url")).toEqual([{ url: "http://localhost:5173" }]);
    await page.waitForTimeout(500);
    expect(shell.callsOf("update_app")).toEqual([]);
    await expect.poll(() => page.getByRole("separator", { name: "Resize panels" }).count()).toBe(0);

    // A stopped tile starts on a double click.
    await page.locator('[data-app-id="api"]').dblclick();
    expect(await shell.waitForCalls("process_start")).toEqual([{ appId: "api", mode: "dev" }]);

    // A single click records the mode and opens the log panel.
    await web.click();
    await page.getByRole("separator", { name: "Resize panels" }).waitFor();
    expect((await shell.waitForCalls("update_app"))[0]).toMatchObject({ app: { id: "web", preferredMode: "dev" } });
  });
});

describe("removal", () => {
  test("stops both modes of every app, then removes them; cancel changes nothing", async () => {
    const state: FakeBackend = { config: makeConfig([...groupApps("/src/mono", ["a", "b"]), makeApp("solo")]), summary: makeSummary(), snapshots: [] };
    const { page, shell } = await open(state, (s, st) => {
      s.handle("process_stop", () => null);
      s.handle("remove_apps", ({ appIds }) => {
        st.config = { ...st.config, apps: st.config.apps.filter((a) => !(appIds as string[]).includes(a.id)) };
        return st.config;
      });
      s.handle("remove_app", ({ appId }) => {
        st.config = { ...st.config, apps: st.config.apps.filter((a) => a.id !== appId) };
        return st.config;
      });
    });
    const questions: string[] = [];
    let accept = false;
    page.on("dialog", (d) => {
      questions.push(d.message());
      void (accept ? d.accept() : d.dismiss());
    });
    const remove = page.getByRole("button", { name: "Remove mono group" });
    await remove.click();
    await expect.poll(() => questions.length).toBe(1);
    expect(questions[0]).toBe('Remove all 2 apps in "mono"? Running processes will be stopped.');
    expect(shell.callsOf("process_stop")).toEqual([]);

    accept = true;
    await remove.click();
    await shell.waitForCalls("remove_apps");
    const order = shell.calls.filter((c) => c.cmd === "process_stop" || c.cmd === "remove_apps");
    expect(order.slice(0, 4).map((c) => c.cmd)).toEqual(["process_stop", "process_stop", "process_stop", "process_stop"]);
    expect(order.slice(0, 4).map((c) => c.args).sort((x, y) => JSON.stringify(x).localeCompare(JSON.stringify(y)))).toEqual([
      { appId: "mono-a", mode: "dev" },
      { appId: "mono-a", mode: "prod" },
      { appId: "mono-b", mode: "dev" },
      { appId: "mono-b", mode: "prod" },
    ]);
    expect(order[4]).toEqual({ cmd: "remove_apps", args: { appIds: ["mono-a", "mono-b"] } });
    await expect.poll(() => page.getByRole("region", { name: "mono" }).count()).toBe(0);
    await row(page, "solo").waitFor();
  });
});

describe("groups", () => {
  test("collapse and show-more states are saved together; seven apps show five until asked", async () => {
    const state: FakeBackend = {
      config: makeConfig(groupApps("/src/big", ["a", "b", "c", "d", "e", "f", "g"])),
      summary: makeSummary(),
      snapshots: [snapshot("big-a", "dev")],
    };
    const { page, shell } = await open(state);
    const card = page.getByRole("region", { name: "big" });
    await card.getByText("1 running").waitFor();
    await expect.poll(() => card.locator("[role=listitem]").count()).toBe(5);
    await card.getByRole("button", { name: "Show more (2)" }).click();
    await expect.poll(() => card.locator("[role=listitem]").count()).toBe(7);
    expect((await shell.waitForCalls("save_group_ui_state"))[0]).toEqual({ collapsedGroupIds: [], expandedSubsGroupIds: ["/src/big"] });
    await card.getByRole("button", { name: "Show less" }).waitFor();

    await card.getByRole("button", { name: "Collapse big" }).click();
    expect((await shell.waitForCalls("save_group_ui_state", 2))[1]).toEqual({ collapsedGroupIds: ["/src/big"], expandedSubsGroupIds: ["/src/big"] });
    await expect.poll(() => card.locator("[role=listitem]").count()).toBe(0);
    // Collapsed, the card offers its run control; a reload restores the state from the configuration.
    await card.getByRole("button", { name: "Stop" }).waitFor();
    await page.reload();
    await page.getByRole("button", { name: "Expand big" }).waitFor();
  });
});

describe("panel geometry", () => {
  test("the border drag keeps both panels above their minimums and resizes the window", async () => {
    const state: FakeBackend = {
      config: makeConfig([makeApp("web")], { mainPanelWidth: 400, logPanelWidth: 300, windowHeight: 600, logPanelOpen: true, logPanelAppId: "web", logPanelTab: "dev" }),
      summary: makeSummary(),
      snapshots: [],
    };
    const { page, shell } = await open(state);
    expect((await shell.waitForCalls("plugin:window|set_size"))[0]).toEqual({ width: 700, height: 600 });
    await shell.waitForCalls("ensure_popover_on_screen");
    // Restoring the stored sizes and panel writes nothing back.
    expect(shell.callsOf("save_popover_panel_sizes")).toEqual([]);
    const border = page.getByRole("separator", { name: "Resize panels" });
    const box = (await border.boundingBox())!;
    await page.mouse.move(box.x + 2, box.y + 50);
    await page.mouse.down();
    await page.mouse.move(box.x - 300, box.y + 50, { steps: 5 });
    await page.mouse.up();
    const saves = await shell.waitForCalls("save_popover_panel_sizes", 1);
    expect(saves.at(-1)).toEqual({ mainPanelWidth: 320, logPanelWidth: 380, height: 600, logPanelOpen: true, logPanelAppId: "web", logPanelTab: "dev" });

    const before = shell.callsOf("save_popover_panel_sizes").length;
    await page.mouse.move(box.x - 80, box.y + 50);
    await page.mouse.down();
    await page.mouse.move(box.x + 600, box.y + 50, { steps: 5 });
    await page.mouse.up();
    const after = await shell.waitForCalls("save_popover_panel_sizes", before + 1);
    expect(after.at(-1)).toMatchObject({ mainPanelWidth: 460, logPanelWidth: 240 });
    expect(shell.callsOf("plugin:window|set_size").every((s) => s.width === 700)).toBe(true);

    // A user resize is saved 300 ms after the last notification; the page's own is not taken.
    await shell.emit("shell:window-resized", { width: 700, height: 600 });
    await shell.emit("shell:window-resized", { width: 900, height: 650 });
    const userSave = await shell.waitForCalls("save_popover_panel_sizes", before + 2);
    expect(userSave.at(-1)).toMatchObject({ mainPanelWidth: 460, logPanelWidth: 440, height: 650 });

    // Selecting the shown app and mode again closes the panel: the window shrinks to the main
    // panel and the sizes are saved without a panel app or tab.
    await row(page, "web").getByTestId("app-name").click();
    await expect.poll(() => shell.callsOf("plugin:window|set_size").at(-1)).toEqual({ width: 460, height: 650 });
    await expect.poll(() => shell.callsOf("save_popover_panel_sizes").at(-1)).toEqual({
      mainPanelWidth: 460,
      logPanelWidth: 440,
      height: 650,
      logPanelOpen: false,
      logPanelAppId: null,
      logPanelTab: null,
    });
    const ensured = shell.callsOf("ensure_popover_on_screen").length;
    await row(page, "web").getByTestId("app-name").click();
    await expect.poll(() => shell.callsOf("plugin:window|set_size").at(-1)).toEqual({ width: 900, height: 650 });
    await expect.poll(() => shell.callsOf("ensure_popover_on_screen").length).toBe(ensured + 1);
  });
});
