import { describe, expect, test } from "vitest";
import type { CursorSettings } from "../src/api/types";
import { afterSave, initialCliPath, pendingSave } from "../src/features/cursor/cursorDraft";

const held: CursorSettings = { cliPath: "agent", apiKey: null, apiKeySet: true, autoBuildOnStop: false, autoFixOnBuildFail: true, httpPort: 19500 };

describe("cursor settings draft", () => {
  test.each([
    // [case, key field text, key last sent, cli path, expected apiKey, expected cliPath] (undefined: nothing to send)
    ["untouched on opening with a key stored", "", "", "agent", undefined, undefined],
    ["blank text typed over an empty field", "   ", "", "agent", undefined, undefined],
    ["the same key again after a pause", " key_abc ", "key_abc", "agent", undefined, undefined],
    ["a new key, trimmed", "  key_abc \n", "", "agent", "key_abc", "agent"],
    ["a key typed further after a save", "key_abcdef", "key_abc", "agent", "key_abcdef", "agent"],
    ["the field emptied after typing", "", "key_abc", "agent", "", "agent"],
    ["only the path changed", "", "", "/home/dev/.local/bin/agent", null, "/home/dev/.local/bin/agent"],
    ["the path emptied", "", "", "", null, ""],
  ] as const)("%s", (_name, key, sentKey, cliPath, apiKey, path) => {
    const record = pendingSave(held, { key, cliPath }, sentKey);
    if (apiKey === undefined) return expect(record).toBeNull();
    // The other settings go back as held; the answer-only flag is not sent.
    expect(record).toEqual({ cliPath: path, apiKey, autoBuildOnStop: false, autoFixOnBuildFail: true, httpPort: 19500 });
    expect(Object.keys(record!)).toEqual(["cliPath", "apiKey", "autoBuildOnStop", "autoFixOnBuildFail", "httpPort"]);
  });

  test.each([
    ["a stored key", "key_x", false, true],
    ["a removed key", "", true, false],
    ["no key instruction keeps the flag", null, true, true],
    ["no key instruction keeps it unset", null, false, false],
  ] as const)("after saving %s the held record says whether a key is set, never the key", (_name, apiKey, before, after) => {
    const sent = { ...held, apiKeySet: undefined, apiKey, cliPath: "/opt/agent" };
    const keyring = "the keyring is locked";
    const next = afterSave({ ...held, apiKeySet: before, keyringError: keyring }, sent);
    // A save that gave the keyring a key instruction shows the keyring works; another keeps the notice.
    expect(next).toEqual({ ...held, cliPath: "/opt/agent", apiKey: null, apiKeySet: after, keyringError: apiKey == null ? keyring : null });
  });

  test("an empty stored path shows as the default agent name", () => {
    expect(initialCliPath({ ...held, cliPath: "" })).toBe("agent");
    expect(initialCliPath({ ...held, cliPath: "/opt/agent" })).toBe("/opt/agent");
  });
});
