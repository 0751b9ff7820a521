import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { act, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { makeApp, makeConfig, makeSummary } from "../browser-tests/fixtures";
import type { FakeShell } from "../src/shell/fakeShell";
import { startPage } from "../src/start";
import { pageShell, stopsStartedPages } from "./startedPage";

// The page's own inline script that asks ahead, as the shell's web view runs it: before the
// page's script, with the bridge already installed.
const pageHtml = readFileSync(resolve(__dirname, "../index.html"), "utf8");
const askAhead = [...pageHtml.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]).find((text) => text.includes("__ORVEL_EARLY__"));

function runAskAhead() {
  if (!askAhead) throw new Error("index.html asks nothing ahead");
  new Function(askAhead)();
}

const shellOf = (label: unknown): FakeShell =>
  pageShell(label, {
    config: makeConfig([makeApp("alpha")]),
    monitoring: { summary: makeSummary({ totalApps: 1 }), snapshots: [] },
  });

const asked = (shell: FakeShell, cmd: string) => shell.calls.filter((c) => c.cmd === cmd).length;

describe("the popover's first state, asked for before the page's script runs", () => {
  const started = stopsStartedPages();
  afterEach(() => {
    delete window.__ORVEL_EARLY__;
    delete window.__ORVEL__;
  });

  it.each<[string, unknown, number]>([
    ["the popover asks for both", "popover", 1],
    ["the settings window asks nothing", "settings", 0],
    ["the log window asks nothing", "log", 0],
    ["an unreadable label asks nothing", 42, 0],
  ])("%s", (_case, label, times) => {
    const shell = shellOf(label);
    window.__ORVEL__ = shell;
    runAskAhead();
    expect(asked(shell, "get_config")).toBe(times);
    expect(asked(shell, "get_monitoring_state")).toBe(times);
    expect(window.__ORVEL_EARLY__ != null).toBe(times > 0);
  });

  it("outside the shell asks nothing and fails nothing", () => {
    expect(runAskAhead).not.toThrow();
    expect(window.__ORVEL_EARLY__).toBeUndefined();
  });

  it("the first refresh takes those answers", async () => {
    const shell = shellOf("popover");
    window.__ORVEL__ = shell;
    runAskAhead();
    await act(async () => {
      started.page = startPage(window);
      await started.page.ready;
    });
    expect(await screen.findByText("alpha")).toBeInTheDocument();
    expect(shell.emitted).toEqual([{ event: "ui-ready", payload: undefined }]);
    // Taken, so never again: a refresh after this one asks the backend.
    expect(window.__ORVEL_EARLY__).toEqual({});
  });

  it("a failed early answer fails with the backend's text, like a call made later, and is taken once", async () => {
    const shell = shellOf("popover");
    let failing = true;
    shell.handle("get_config", () => {
      if (failing) throw new Error("config.json is unreadable");
      return makeConfig([makeApp("alpha")]);
    });
    window.__ORVEL__ = shell;
    runAskAhead();
    failing = false;
    const { takeEarlyAnswer } = await import("../src/lib/earlyAnswers");
    await expect(takeEarlyAnswer("get_config")).rejects.toBe("config.json is unreadable");
    expect(takeEarlyAnswer("get_config")).toBeNull();
  });
});
