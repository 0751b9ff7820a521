// Each stored log line reaches each open view once: lines carry the store's id, a line the view
// already holds (from the store's answer or an earlier event) is dropped, and an event without
// an id (an older host) is shown as before.

import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Locator, Page } from "playwright-core";
import type { LogLine } from "../src/api/types";
import { openPage, useBrowser, type StandInShell } from "./harness";
import { installBackend, makeApp, makeConfig, makeSummary, snapshot, type FakeBackend } from "./fixtures";

const session = useBrowser(beforeAll, afterAll);

const STARTED = "Started dev: npm run dev";
const stored = (id: number, text: string, stream: LogLine["stream"] = "stdout"): LogLine => ({ id, stream, text, timestamp: "2026-12-16T10:00:00.000+00:00" });
const event = (id: number | undefined, text: string, stream = "stdout") => ({ appId: "web", mode: "dev", stream, text, ...(id == null ? {} : { id }) });

/** Opens one view on web's dev log; its first `get_logs` is held until `release` is called. */
async function openView(view: "panel" | "window"): Promise<{ page: Page; shell: StandInShell; lines: Locator; release(): void }> {
  let release!: () => void;
  const held = new Promise<void>((done) => (release = done));
  let first = true;
  const answer = [stored(1, STARTED, "system"), stored(2, "compiling")];
  const state: FakeBackend = {
    config: makeConfig([makeApp("web", { name: "web" })]),
    summary: makeSummary({ totalApps: 1, runningCount: 1 }),
    snapshots: [snapshot("web", "dev")],
  };
  const { page, shell } = await openPage(session.browser, session.url, {
    label: view === "panel" ? "popover" : "log",
    width: 960,
    height: 640,
    setup: (s) => {
      installBackend(s, state);
      s.handle("get_logs", async () => {
        if (first) {
          first = false;
          await held;
        }
        return answer;
      });
    },
  });
  page.setDefaultTimeout(10_000);
  if (view === "panel") {
    await page.locator('[role=listitem][data-app-id="web"]').click({ position: { x: 60, y: 10 } });
    return { page, shell, release, lines: page.getByRole("complementary", { name: "Log panel" }).locator("[data-log-line]") };
  }
  await page.getByText("Log — … (dev)").waitFor();
  await shell.emit("open-log", { appId: "web", mode: "dev" });
  return { page, shell, release, lines: page.locator("[data-log-line]") };
}

const texts = async (lines: Locator) => (await lines.allTextContents()).map((t) => t.replace(/^\d\d:\d\d:\d\d /, ""));

describe.each(["panel", "window"] as const)("the log %s", (view) => {
  test("shows the Started line and every stored line once, around a store answer that overtakes queued events", async () => {
    const { shell, lines, release } = await openView(view);
    await shell.waitForCalls("get_logs");
    // Sent while the store's answer is on its way: 1 and 2 are in it, 3 was stored after it.
    await shell.emit("log-line", event(1, STARTED, "system"));
    await shell.emit("log-line", event(2, "compiling"));
    await shell.emit("log-line", event(3, "ready in 120 ms"));
    release();
    await shell.waitForAnswers("get_logs");
    // Still queued when the answer came: a duplicate of a line it holds.
    await shell.emit("log-line", event(2, "compiling"));
    await shell.emit("log-line", event(3, "ready in 120 ms"));
    await shell.emit("log-line", event(4, "GET / 200"));
    await shell.emit("log-line", event(undefined, "from an older host"));
    await expect.poll(() => texts(lines)).toEqual([STARTED, "compiling", "ready in 120 ms", "GET / 200", "from an older host"]);
  });
});
