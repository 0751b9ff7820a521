import { describe, expect, test } from "vitest";
import { applyAppChanges, saveAppChanges, type AppChanges } from "../src/api/appChanges";
import type { AppEntry, LauncherConfig } from "../src/api/types";
import { rowField, rowsWithTyped, type DialogRows } from "../src/features/actions/customCommandRows";
import { draftWithTyped, editDraft, type SettingsDraft } from "../src/features/settings/settingsDraft";
import { makeApp, makeConfig } from "../browser-tests/fixtures";

// The app as the window loaded it, and as it stands now after other windows saved.
const loaded = makeApp("web", { name: "Web", port: 3000, autoPort: true });
const command = { id: "c1", label: "Lint", command: "npm run lint" };
const now = makeApp("web", { name: "Web", port: 3005, autoPort: true, customCommands: [command], groupId: "g", groupLabel: "Shop" });

describe("changes laid onto the app as it stands", () => {
  test.each<[string, AppChanges, Partial<AppEntry>]>([
    ["no change keeps every field as stored now", {}, {}],
    ["a changed name keeps the newer port, commands and group", { name: "Web shop" }, { name: "Web shop" }],
    ["a changed port replaces only the port", { port: 4000 }, { port: 4000 }],
    ["an emptied port and editor folder are none", { port: null, cursorProjectPath: null }, { port: null, cursorProjectPath: null }],
    ["a new command list replaces the list", { customCommands: [] }, { customCommands: [] }],
    ["group fields from a move", { groupId: null, groupLabel: null, packagePath: null }, { groupId: null, groupLabel: null }],
  ])("%s", (_, changes, expected) => {
    expect(applyAppChanges(now, changes)).toEqual({ ...now, ...expected });
  });

  test("the id is never changed, and an undefined field is left out", () => {
    const saved = applyAppChanges(now, { id: "other", icon: undefined } as AppChanges);
    expect(saved.id).toBe("web");
    expect("icon" in saved).toBe(false);
  });

  test("a save reads the stored app at the save, not before; a removed app saves nothing", async () => {
    let stored: LauncherConfig = makeConfig([loaded]);
    const sent: AppEntry[] = [];
    const sources = {
      getConfig: async () => stored,
      updateApp: async (app: AppEntry) => {
        sent.push(app);
        return makeConfig([app]);
      },
    };
    stored = makeConfig([now]);
    await saveAppChanges("web", { name: "Web shop" }, sources);
    expect(sent).toEqual([{ ...now, name: "Web shop" }]);
    await expect(saveAppChanges("gone", { name: "x" }, sources)).rejects.toThrow("App not found");
    expect(sent).toHaveLength(1);
  });
});

describe("the settings window's edits", () => {
  test.each<[string, SettingsDraft, Record<string, string>, SettingsDraft]>([
    ["untouched fields are no edit", {}, { name: "Web", port: "3000", devCommand: "npm run dev" }, {}],
    ["text typed past the state is an edit", { name: "Web sh" }, { name: "Web shop" }, { name: "Web shop" }],
    ["a field typed back to the stored value is no edit", { name: "Web shop" }, { name: "Web" }, {}],
    ["an emptied port is none", {}, { port: "" }, { port: null }],
    ["a typed port is a number", {}, { port: "4100" }, { port: 4100 }],
    ["an emptied editor folder is absent, an emptied command is blank", {}, { cursorProjectPath: "", devCommand: "" }, { devCommand: "" }],
    ["a field the form does not hold keeps its edit", { icon: "lucide:Box" }, { name: "Web" }, { icon: "lucide:Box" }],
  ])("%s", (_, draft, typed, expected) => {
    expect(draftWithTyped(draft, loaded, new Map(Object.entries(typed)))).toEqual(expected);
  });

  test("an edit equal to the stored value drops out, so the field follows the stored app again", () => {
    const draft = editDraft({}, loaded, "port", 4000);
    expect(draft).toEqual({ port: 4000 });
    expect(editDraft(draft, loaded, "port", 3000)).toEqual({});
    expect(editDraft({}, loaded, "cursorProjectPath", null)).toEqual({});
  });
});

describe("the custom commands dialog's fields at the click", () => {
  const rows: DialogRows = {
    recommendations: [{ key: "lint", label: "lint", command: "npm run lint", enabled: true, savedId: null }],
    custom: [{ id: "u1", label: "Pu", command: "git pu" }],
  };
  test("typed texts replace the rows' state; fields not found keep it", () => {
    const typed = new Map([
      [rowField("custom", 0, "label"), "Pull"],
      [rowField("custom", 0, "command"), "git pull"],
    ]);
    expect(rowsWithTyped(rows, typed)).toEqual({ recommendations: rows.recommendations, custom: [{ id: "u1", label: "Pull", command: "git pull" }] });
  });
});
