import { describe, expect, it } from "vitest";
import { createFakeShell } from "../src/shell/fakeShell";
import { dialog, errorText, invoke, isInsideShell, listen, updater, windowLabel } from "../src/shell/shell";

describe("shell bridge module", () => {
  it.each<[string, unknown, string]>([
    ["an Error", new Error("Popover window not found"), "Popover window not found"],
    ["a plain string", "Invalid mode", "Invalid mode"],
    ["an object with a message", { message: "Build already in progress" }, "Build already in progress"],
    ["anything else", { code: 7 }, '{"code":7}'],
  ])("turns a rejection with %s into the plain text", async (_case, reason, text) => {
    window.__ORVEL__ = createFakeShell({
      commands: {
        failing: () => {
          throw reason;
        },
      },
    });
    expect(errorText(reason)).toBe(text);
    await expect(invoke("failing")).rejects.toBe(text);
  });

  it("reads the label only when it is text, and tells whether the shell is there", () => {
    expect(isInsideShell()).toBe(false);
    expect(windowLabel()).toBeNull();
    window.__ORVEL__ = createFakeShell({ label: "ports" });
    expect(isInsideShell()).toBe(true);
    expect(windowLabel()).toBe("ports");
    const throwing = createFakeShell();
    Object.defineProperty(throwing, "label", {
      get() {
        throw new Error("not ready");
      },
    });
    window.__ORVEL__ = throwing;
    expect(windowLabel()).toBeNull();
  });

  it("ends exactly one subscription per unlisten, however often it is called", async () => {
    const shell = createFakeShell();
    window.__ORVEL__ = shell;
    const got: unknown[] = [];
    const first = await listen("log-line", (p) => got.push(["first", p]));
    await listen("log-line", (p) => got.push(["second", p]));
    shell.__dispatchBatch([
      ["log-line", 1],
      ["process-exited", 2],
    ]);
    first();
    first();
    shell.__dispatch("log-line", 3);
    expect(got).toEqual([
      ["first", 1],
      ["second", 1],
      ["second", 3],
    ]);
  });

  it("sends dialog options under the operation's keys, null where not given", async () => {
    const shell = createFakeShell({ commands: { "plugin:dialog|open": () => "/home/me/project" } });
    window.__ORVEL__ = shell;
    await expect(dialog.openFolder({ title: "Select project folder" })).resolves.toBe("/home/me/project");
    await dialog.openFile({
      title: "Choose app icon",
      defaultPath: "/home/me/project",
      filters: [{ name: "Images", extensions: ["png", "svg"] }],
    });
    expect(shell.calls.map((c) => c.args)).toEqual([
      { directory: true, multiple: false, title: "Select project folder", defaultPath: null, filters: null },
      {
        directory: false,
        multiple: false,
        title: "Choose app icon",
        defaultPath: "/home/me/project",
        filters: [{ name: "Images", extensions: ["png", "svg"] }],
      },
    ]);
  });

  it("stops hearing download progress once the install has ended, also after a failure", async () => {
    const shell = createFakeShell({
      commands: {
        "plugin:updater|download_and_install": () => {
          shell.__dispatch("shell:updater-progress", { event: "progress", chunkLength: 10 });
          throw new Error("signature mismatch");
        },
      },
    });
    window.__ORVEL__ = shell;
    const events: unknown[] = [];
    await expect(updater.downloadAndInstall((e) => events.push(e))).rejects.toBe("signature mismatch");
    expect(events).toEqual([{ event: "progress", chunkLength: 10 }]);
    expect(shell.listenerCount("shell:updater-progress")).toBe(0);
  });
});
