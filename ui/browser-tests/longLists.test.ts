// Lists longer than their view keep only the part near the view in the document: what must hold
// while the rest comes and goes with scrolling.

import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { openPage, useBrowser } from "./harness";
import { installBackend, makeApp, makeConfig, makeSummary, snapshot, type FakeBackend } from "./fixtures";

const chromium = useBrowser(beforeAll, afterAll);

const names = (count: number) => Array.from({ length: count }, (_, i) => `app-${String(i).padStart(2, "0")}`);

function manyApps(count: number, overrides: Parameters<typeof makeApp>[1] = {}): FakeBackend {
  return { config: makeConfig(names(count).map((id) => makeApp(id, overrides))), summary: makeSummary(), snapshots: [] };
}

const row = (page: Page, appId: string) => page.locator(`[role=listitem][data-app-id="${appId}"]`);

/** The element that scrolls the app list. */
const scrollList = (page: Page, to: "top" | "bottom") =>
  page.evaluate((where) => {
    const scroller = document.querySelector('[aria-label="Apps"]')!.parentElement!;
    scroller.scrollTop = where === "top" ? 0 : scroller.scrollHeight;
  }, to);

const listScrollTop = (page: Page) => page.evaluate(() => document.querySelector('[aria-label="Apps"]')!.parentElement!.scrollTop);

describe("a long app list", () => {
  test("holds only the rows near the view, and a drag carried far by auto-scroll still drops and saves", async () => {
    const state = manyApps(30);
    const { page, shell } = await openPage(chromium.browser, chromium.url, { setup: (s) => installBackend(s, state) });
    await row(page, "app-00").waitFor();
    expect(await page.locator("[role=listitem]").count()).toBeLessThan(30);

    await scrollList(page, "bottom");
    await row(page, "app-29").waitFor();
    await expect.poll(() => row(page, "app-00").count()).toBe(0);

    const handle = (await row(page, "app-29").getByRole("button", { name: "Drag to reorder" }).boundingBox())!;
    const search = (await page.getByPlaceholder("Search apps…").boundingBox())!;
    await page.mouse.move(handle.x + 4, handle.y + 4);
    await page.mouse.down();
    await page.mouse.move(handle.x + 4, handle.y - 10, { steps: 4 });
    // Held at the list's top edge, the view scrolls all the way up; the dragged row goes along.
    await page.mouse.move(handle.x + 4, search.y + search.height + 6, { steps: 10 });
    await expect.poll(() => listScrollTop(page), { timeout: 15_000 }).toBe(0);
    expect(await row(page, "app-29").count()).toBe(1);

    // Onto the first place of the list, and released once the drag library has seen it there.
    const list = (await page.getByRole("list", { name: "Apps" }).boundingBox())!;
    await page.mouse.move(handle.x + 40, list.y + 18, { steps: 6 });
    await page.getByText("app:app-29 was moved over droppable area app:app-00.", { exact: false }).waitFor({ state: "attached" });
    await page.mouse.up();
    const saved = await shell.waitForCalls("save_section_order");
    const order = saved[0].sectionOrder as string[];
    expect(order.slice(0, 2)).toEqual(["app:app-29", "app:app-00"]);
    expect(order).toHaveLength(30);
  });

  test("a row scrolled away and back shows a build that started meanwhile", async () => {
    const state = manyApps(30, { preferredMode: "prod" });
    const { page, shell } = await openPage(chromium.browser, chromium.url, { setup: (s) => installBackend(s, state) });
    await row(page, "app-00").waitFor();
    await scrollList(page, "bottom");
    await expect.poll(() => row(page, "app-00").count()).toBe(0);

    await shell.emit("build-started", { appId: "app-00" });
    await scrollList(page, "top");
    await expect.poll(() => row(page, "app-00").locator("[data-build-state]").getAttribute("data-build-state")).toBe("building");
    expect(await row(page, "app-01").locator("[data-build-state]").getAttribute("data-build-state")).toBe("idle");
  });
});

describe("a long app list opened under a still pointer", () => {
  /** Counts the rows in the document from the page's first script on, keeping the most seen. */
  function countRows() {
    const seen = window as unknown as { __mostRows: number };
    seen.__mostRows = 0;
    new MutationObserver(() => {
      seen.__mostRows = Math.max(seen.__mostRows, document.querySelectorAll("[role=listitem]").length);
    }).observe(document, { childList: true, subtree: true });
  }

  test("never holds more rows than its view and margin, and the first press on a handle starts a drag", async () => {
    // A window first laid out before it is shown: a viewport with no room for the list, so the
    // scroller is measured at no height, then the window's own size.
    const { page, shell } = await openPage(chromium.browser, chromium.url, {
      height: 1,
      setup: (s) => {
        installBackend(s, manyApps(30));
        void s.page.addInitScript(countRows);
      },
    });
    await row(page, "app-00").waitFor({ state: "attached" });
    await page.setViewportSize({ width: 480, height: 640 });
    await expect.poll(() => page.evaluate(() => document.querySelector('[aria-label="Apps"]')!.getAttribute("style") ?? "")).toContain("padding-bottom");
    const settled = await page.locator("[role=listitem]").count();
    expect(settled).toBeLessThan(30);
    expect(await page.evaluate(() => (window as unknown as { __mostRows: number }).__mostRows)).toBeLessThanOrEqual(settled);

    // The pointer comes to rest on the first row's handle: that alone binds nothing of the drag
    // library, and the press that follows still starts a drag.
    const handle = row(page, "app-00").getByRole("button", { name: "Drag to reorder" });
    const box = (await handle.boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    expect(await handle.getAttribute("aria-roledescription")).toBeNull();
    const target = (await row(page, "app-02").boundingBox())!;
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2, box.y + 10, { steps: 4 });
    await page.mouse.move(box.x + box.width / 2, target.y + target.height / 2 + 4, { steps: 8 });
    await page.getByText("app:app-00 was moved over droppable area app:app-02.", { exact: false }).waitFor({ state: "attached" });
    await page.mouse.up();
    const saved = await shell.waitForCalls("save_section_order");
    expect((saved[0].sectionOrder as string[]).slice(0, 3)).toEqual(["app:app-01", "app:app-02", "app:app-00"]);
  });
});

describe("a long app list and the keyboard", () => {
  test("a scroll of a few rows leaves the rows that stay in their elements and hands only those that left", async () => {
    const { page } = await openPage(chromium.browser, chromium.url, { setup: (s) => installBackend(s, manyApps(30)) });
    await row(page, "app-00").waitFor();
    const elements = () =>
      page.evaluate(() =>
        [...document.querySelectorAll<HTMLElement>("[role=listitem][data-app-id]")].map((e) => {
          const marked = e as HTMLElement & { shown?: string };
          marked.shown ??= e.dataset.appId;
          return [e.dataset.appId!, marked.shown] as const;
        }),
      );
    const before = await elements();
    await page.evaluate(() => {
      document.querySelector('[aria-label="Apps"]')!.parentElement!.scrollTop += 300;
    });
    await row(page, "app-00").waitFor({ state: "detached" });
    const after = await elements();
    // Every app in view before and after is still in the element it had; only the elements of the
    // apps that left went to the apps that came in.
    const stayed = after.filter(([now]) => before.some(([was]) => was === now));
    expect(stayed.length).toBeGreaterThan(5);
    for (const [now, shown] of stayed) expect(shown).toBe(now);
  });

  test("the row with the keyboard's focus stays its app's while the list scrolls it away, and Enter still selects it", async () => {
    const { page } = await openPage(chromium.browser, chromium.url, {
      width: 960,
      setup: (s) => {
        installBackend(s, manyApps(30));
        s.handle("get_logs", () => []);
      },
    });
    await row(page, "app-02").waitFor();
    await row(page, "app-02").focus();
    await scrollList(page, "bottom");
    await row(page, "app-29").waitFor();
    const focused = () => page.evaluate(() => (document.activeElement as HTMLElement | null)?.dataset.appId ?? null);
    expect(await focused()).toBe("app-02");
    // The rows that left the view are gone; only the focused one is kept.
    expect(await row(page, "app-03").count()).toBe(0);
    await page.keyboard.press("Enter");
    await page.getByRole("complementary", { name: "Log panel" }).waitFor();
    expect(await focused()).toBe("app-02");
  });
});

describe("a flooded log panel", () => {
  test("rows reused for lines of other heights never overlap", async () => {
    const state: FakeBackend = {
      config: makeConfig([makeApp("web")], { logPanelOpen: true, logPanelAppId: "web", logPanelTab: "dev" }),
      summary: makeSummary(),
      snapshots: [snapshot("web", "dev")],
    };
    const { page, shell } = await openPage(chromium.browser, chromium.url, {
      setup: (s) => installBackend(s, state).config && s.handle("get_logs", () => []),
    });
    await page.getByText("Waiting for output…").waitFor();
    await shell.waitForCalls("get_logs");
    await shell.waitForAnswers("get_logs");

    // Batches of short lines and lines long enough to wrap, in changing order, so that an element
    // that showed one kind shows the other in the next batch.
    const long = "x".repeat(30) + " " + "lorem ipsum ".repeat(30);
    for (let batch = 0; batch < 6; batch++) {
      await page.evaluate(
        ([n, text]) => {
          const lines = Array.from({ length: 60 }, (_, i) => ["log-line", { appId: "web", mode: "dev", stream: "stdout", text: (i + n) % 3 === 0 ? `${n}.${i} ${text}` : `${n}.${i} short` }]);
          (window as unknown as { __ORVEL__: { __dispatchBatch(l: unknown[]): void } }).__ORVEL__.__dispatchBatch(lines);
        },
        [batch, long] as const,
      );
      await expect.poll(() => page.getByTestId("log-lines").getAttribute("data-line-count")).toBe(String(60 * (batch + 1)));
    }
    await expect
      .poll(() =>
        page.evaluate(() => {
          const rows = [...document.querySelectorAll("[data-log-line]")].map((el) => el.getBoundingClientRect()).sort((a, b) => a.top - b.top);
          let overlaps = 0;
          for (let i = 1; i < rows.length; i++) if (rows[i].top < rows[i - 1].bottom - 0.5) overlaps++;
          return { overlaps, tall: rows.filter((r) => r.height > 40).length };
        }),
      )
      .toMatchObject({ overlaps: 0 });
    // The long lines do wrap here, so the check above had rows of both heights to compare.
    const tall = await page.evaluate(() => [...document.querySelectorAll("[data-log-line]")].filter((el) => el.getBoundingClientRect().height > 40).length);
    expect(tall).toBeGreaterThan(0);
    await expect.poll(() => page.locator("[data-log-line]").last().textContent()).toContain("5.59 short");
  });
});

describe("a long app list and the refresh", () => {
  /**
   * Counts the app rows each commit renders, through the hook React offers its developer tools.
   * A subtree a commit left as it was keeps its parent's child; only the parts it made anew are
   * walked, and a row there rendered when it is new or did work.
   */
  function countRowRenders() {
    const seen = window as unknown as { __rowRenders: number[] };
    seen.__rowRenders = [];
    type Fiber = { child: Fiber | null; sibling: Fiber | null; alternate: Fiber | null; flags: number; memoizedProps: unknown };
    const isRow = (props: unknown) => typeof props === "object" && props != null && "app" in props && "snaps" in props && "list" in props;
    const walk = (fiber: Fiber | null): number => {
      let rows = 0;
      for (let f = fiber; f; f = f.sibling) {
        if (isRow(f.memoizedProps) && (f.alternate == null || (f.flags & 1) !== 0)) rows++;
        if (f.alternate == null || f.child !== f.alternate.child) rows += walk(f.child);
      }
      return rows;
    };
    (window as unknown as { __REACT_DEVTOOLS_GLOBAL_HOOK__: unknown }).__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
      supportsFiber: true,
      inject: () => 1,
      onCommitFiberRoot: (_id: number, root: { current: Fiber }) => seen.__rowRenders.push(walk(root.current.child)),
      onCommitFiberUnmount: () => {},
      onPostCommitFiberRoot: () => {},
      checkDCE: () => {},
    };
  }

  test("a refresh whose figures change renders no row whose own data stayed", async () => {
    let polls = 0;
    const { page, shell } = await openPage(chromium.browser, chromium.url, {
      setup: (s) => {
        installBackend(s, manyApps(30));
        // The totals and one running app's figures change at every refresh; nothing else does.
        s.handle("get_monitoring_state", () => {
          polls++;
          return {
            summary: makeSummary({ totalCpuPercent: polls, totalMemoryBytes: polls * 1e6 }),
            snapshots: [snapshot("app-01", "dev", { stats: { cpuPercent: polls, memoryBytes: polls * 1e6, portOpen: false } })],
          };
        });
        void s.page.addInitScript(countRowRenders);
      },
    });
    await row(page, "app-00").waitFor();
    const rowRenders = () => page.evaluate(() => (window as unknown as { __rowRenders: number[] }).__rowRenders);
    // The counter sees the rows' first render, so it would see them render again.
    await expect.poll(async () => Math.max(0, ...(await rowRenders()))).toBeGreaterThan(10);
    await shell.waitForCalls("get_monitoring_state");
    await page.evaluate(() => ((window as unknown as { __rowRenders: number[] }).__rowRenders = []));
    const before = polls;
    await expect.poll(() => polls, { timeout: 10_000 }).toBeGreaterThan(before + 1);
    await expect.poll(async () => (await rowRenders()).length).toBeGreaterThan(0);
    // The running app's row may render for its own figures; none of the others does.
    expect((await rowRenders()).every((rows) => rows <= 1)).toBe(true);
  });
});
