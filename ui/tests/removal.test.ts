import { describe, expect, test } from "vitest";
import { removeAppsConfirmed } from "../src/features/apps/removal";
import { createFakeShell } from "../src/shell/fakeShell";
import { setFallbackShell } from "../src/shell/shell";

const answered = { apps: [], cursor: {}, ui: {}, portRegistry: {} };

function shell() {
  const fake = createFakeShell({
    commands: {
      process_stop: ({ mode }) => {
        if (mode === "dev") throw new Error("App not found");
        return null;
      },
      remove_app: () => answered,
      remove_apps: () => answered,
    },
  });
  setFallbackShell(fake);
  return fake;
}

describe("removing apps", () => {
  test("a cancelled confirmation stops and removes nothing", async () => {
    const fake = shell();
    expect(await removeAppsConfirmed(["a"], "Remove?", () => false)).toBeNull();
    expect(fake.calls).toEqual([]);
  });

  test("failed stops are ignored; one app goes through remove_app, several through remove_apps", async () => {
    const fake = shell();
    expect(await removeAppsConfirmed(["a"], "q", () => true)).toEqual(answered);
    expect(fake.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["process_stop", { appId: "a", mode: "dev" }],
      ["process_stop", { appId: "a", mode: "prod" }],
      ["remove_app", { appId: "a" }],
    ]);
    fake.calls.length = 0;
    await removeAppsConfirmed(["a", "b"], "q", () => true);
    expect(fake.calls.at(-1)).toEqual({ cmd: "remove_apps", args: { appIds: ["a", "b"] } });
    expect(fake.calls.filter((c) => c.cmd === "process_stop")).toHaveLength(4);
  });

  test("a rejected removal reaches the caller", async () => {
    const fake = shell();
    fake.handle("remove_app", () => {
      throw new Error("App not found");
    });
    await expect(removeAppsConfirmed(["a"], "q", () => true)).rejects.toBe("App not found");
  });
});
