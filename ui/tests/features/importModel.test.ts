import { describe, expect, it } from "vitest";
import {
  addButtonLabel,
  createParamsFromCandidate,
  groupCandidates,
  groupCheckState,
  initialSelection,
  registeredCandidateIds,
  subPathInGroup,
  summaryLine,
  toggleCandidate,
  toggleGroup,
} from "../../src/features/import/importModel";
import { derivedIcon } from "../../src/features/icons/iconValue";
import { app, candidate } from "./fixtures";

// One project in web, three in services (one of them already registered), one in the folder itself.
const scan = [
  candidate("root", "."),
  candidate("svc-b", "services/b"),
  candidate("svc-a", "services/a"),
  candidate("svc-c", "services/c/deep"),
  candidate("web", "web"),
];
const apps = [app("known", { subfolder: "/work/root/services/b/" })];
const registered = registeredCandidateIds(scan, apps);
const groups = groupCandidates(scan);

describe("groups and registration", () => {
  it("groups by first component, in order, with the root labelled This folder", () => {
    expect(groups.map((g) => [g.id, g.label, g.candidates.map((c) => c.id)])).toEqual([
      [".", "This folder", ["root"]],
      ["services", "services", ["svc-a", "svc-b", "svc-c"]],
      ["web", "web", ["web"]],
    ]);
    expect(summaryLine(scan.length, groups.length)).toBe("5 projects in 3 projects");
    expect(summaryLine(1, 1)).toBe("1 projects in 1 project");
  });

  it("marks a candidate registered by the app's editor folder in normal form", () => {
    expect([...registered]).toEqual(["svc-b"]);
    const byEditor = registeredCandidateIds(scan, [app("e", { subfolder: "/x", cursorProjectPath: "/work/root/web" })]);
    expect([...byEditor]).toEqual(["web"]);
  });

  it.each([
    [".", ".", ""],
    ["web", "web", ""],
    ["services/c/deep", "services", "c/deep"],
    ["other/x", "services", "other/x"],
  ])("sub-path of %s in %s is %j", (rel, key, sub) => {
    expect(subPathInGroup({ relativePath: rel }, key)).toBe(sub);
  });

  it("picks the lone open candidate of each group, and nothing in larger ones", () => {
    expect([...initialSelection(groups, registered)].sort()).toEqual(["root", "web"]);
    // services has two open candidates once b is registered: none picked.
    const allOpen = initialSelection(groups, new Set());
    expect(allOpen.has("svc-a")).toBe(false);
  });
});

describe("three-state group box", () => {
  const services = groups[1];
  it.each([
    ["nothing picked", [], "unchecked"],
    ["one of two open", ["svc-a"], "indeterminate"],
    ["all open picked, registered ignored", ["svc-a", "svc-c"], "checked"],
  ])("%s", (_name, picked, state) => {
    expect(groupCheckState(services, new Set(picked), registered)).toBe(state);
  });

  it("shows unchecked when every candidate is registered", () => {
    const all = new Set(services.candidates.map((c) => c.id));
    expect(groupCheckState(services, all, all)).toBe("unchecked");
  });

  it("checking picks only open ones; unchecking drops the whole group; registered never toggles", () => {
    const checked = toggleGroup(services, new Set(["web"]), registered, true);
    expect([...checked].sort()).toEqual(["svc-a", "svc-c", "web"]);
    expect([...toggleGroup(services, checked, registered, false)]).toEqual(["web"]);
    expect(toggleCandidate("svc-b", new Set(), registered).size).toBe(0);
    expect([...toggleCandidate("svc-a", new Set(), registered)]).toEqual(["svc-a"]);
    expect(toggleCandidate("svc-a", new Set(["svc-a"]), registered).size).toBe(0);
  });

  it.each([
    [false, 1, "Add 1 app"],
    [false, 3, "Add 3 apps"],
    [true, 3, "Adding…"],
  ])("add button busy=%s n=%i", (busy, n, label) => {
    expect(addButtonLabel(busy, n)).toBe(label);
  });
});

describe("createParamsFromCandidate", () => {
  const c = candidate("api", "services/api", {
    absolutePath: "/work/root/services/api",
    scripts: { dev: ["vite"], build: [], start: ["node server.js", "x"] },
  });

  it("sends the keys in order with defaults for missing scripts and no port", () => {
    const params = createParamsFromCandidate(c, "/work/root/", { apps: [] });
    expect(Object.keys(params)).toEqual([
      "name", "subfolder", "devCommand", "buildCommand", "startCommand", "devEnabled", "buildEnabled", "startEnabled",
      "cursorProjectPath", "groupId", "groupLabel", "packagePath", "icon",
    ]);
    expect(params).toMatchObject({
      devCommand: "vite",
      buildCommand: "npm run build",
      startCommand: "node server.js",
      groupId: "/work/root",
      groupLabel: "root",
      packagePath: "services/api",
      icon: derivedIcon("/work/root/services/api"),
    });
  });

  it.each([
    ["a target group deeper than the scan root", "/work/root/services", { groupId: "g", groupLabel: "Group" }, "/work/root", "services/api", "g"],
    ["the candidate is the root itself", "/work/root/services", { groupId: "g", groupLabel: "Group" }, "/work/root/services/api", ".", "g"],
    ["a candidate outside the root", "/work/root/services", { groupId: "g", groupLabel: "Group" }, "/other", ".", "g"],
  ])("%s", (_name, folder, override, root, packagePath, groupId) => {
    const scanned = { ...c, relativePath: "api" };
    const params = createParamsFromCandidate(scanned, folder, { apps: [] }, override, root);
    expect(params.packagePath).toBe(packagePath);
    expect(params.groupId).toBe(groupId);
  });

  it("keeps a detected icon", () => {
    expect(createParamsFromCandidate({ ...c, icon: "file:/work/root/services/api/logo.png" }, "/work/root", { apps: [] }).icon).toBe(
      "file:/work/root/services/api/logo.png",
    );
  });

  it("joins the group of a registered app beneath the folder", () => {
    const grouped = [app("g", { subfolder: "/work/root/web", groupId: "grp", groupLabel: "/work/root" })];
    expect(createParamsFromCandidate(c, "/work/root", { apps: grouped })).toMatchObject({ groupId: "grp", groupLabel: "root" });
  });
});
