import { describe, expect, it } from "vitest";
import { buildDialogRows, commandsToSave } from "../../src/features/actions/customCommandRows";
import { clampMenuPosition, pointBelowButton } from "../../src/features/actions/menuPlacement";
import { makeApp } from "../../browser-tests/fixtures";

describe("menu placement", () => {
  it.each([
    // point, window, expected
    [{ x: 100, y: 50 }, { width: 800, height: 600 }, { x: 100, y: 50 }],
    [{ x: 790, y: 590 }, { width: 800, height: 600 }, { x: 800 - 168 - 8, y: 600 - 420 - 8 }],
    [{ x: 0, y: -20 }, { width: 800, height: 600 }, { x: 8, y: 8 }],
    [{ x: 632, y: 172 }, { width: 800, height: 600 }, { x: 624, y: 172 }],
    // A window smaller than the budget keeps the menu at the top-left margin.
    [{ x: 150, y: 300 }, { width: 150, height: 300 }, { x: 8, y: 8 }],
  ])("%j in %j -> %j", (point, viewport, expected) => {
    expect(clampMenuPosition(point, viewport)).toEqual(expected);
  });

  it("opens below a button, right-aligned", () => {
    expect(pointBelowButton({ right: 400, bottom: 60 })).toEqual({ x: 232, y: 64 });
  });
});

describe("custom commands dialog rows", () => {
  const app = makeApp("web", {
    devCommand: "npm run dev",
    customCommands: [
      { id: "s1", label: "Lint it", command: "npm run lint" },
      { id: "s2", label: "Pull", command: "git pull" },
    ],
  });
  const recommendations = [
    { key: "dev", command: "npm run dev" },
    { key: "lint", command: "npm run lint" },
    { key: "test", command: "npm run test" },
  ];

  it("drops the app's own commands, matches saved ones by command and keeps the rest as custom rows", () => {
    const rows = buildDialogRows(app, recommendations);
    expect(rows.recommendations).toEqual([
      { key: "lint", label: "Lint it", command: "npm run lint", enabled: true, savedId: "s1" },
      { key: "test", label: "test", command: "npm run test", enabled: false, savedId: null },
    ]);
    expect(rows.custom).toEqual([{ id: "s2", label: "Pull", command: "git pull" }]);
  });

  it("saves enabled shortcuts then custom rows, trimmed, without blanks or repeated commands", () => {
    const rows = buildDialogRows(app, recommendations);
    rows.recommendations[1].enabled = true;
    rows.custom.push({ id: "c3", label: "  Again ", command: " npm run test " });
    rows.custom.push({ id: "c4", label: "", command: "ls" });
    rows.custom.push({ id: "c5", label: " Deploy ", command: " pnpm deploy " });
    let n = 0;
    expect(commandsToSave(rows, () => `new-${++n}`)).toEqual([
      { id: "s1", label: "Lint it", command: "npm run lint" },
      { id: "new-1", label: "test", command: "npm run test" },
      { id: "s2", label: "Pull", command: "git pull" },
      { id: "c5", label: "Deploy", command: "pnpm deploy" },
    ]);
  });

  it("unchecking a matched shortcut removes that saved command", () => {
    const rows = buildDialogRows(app, recommendations);
    rows.recommendations[0].enabled = false;
    expect(commandsToSave(rows, () => "x").map((c) => c.id)).toEqual(["s2"]);
  });
});
