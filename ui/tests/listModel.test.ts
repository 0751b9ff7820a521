import { describe, expect, test } from "vitest";
import type { AppEntry, ProcessSnapshot } from "../src/api/types";
import { makeApp } from "../browser-tests/fixtures";
import {
  buildSections,
  displayName,
  emptyText,
  filterAndSort,
  groupTargets,
  indexSnapshots,
  isActive,
  isFlat,
  mergeSectionOrder,
  moveKey,
  moveToGroupFields,
  normalizePath,
  orderSections,
  packageRoot,
  pathHint,
} from "../src/features/apps/listModel";

const app = (id: string, fields: Partial<AppEntry> = {}) => makeApp(id, { subfolder: `/w/${id}`, icon: null, ...fields });

function snap(appId: string, mode: "dev" | "prod", status: ProcessSnapshot["status"], cpu = 0, mem = 0, portOpen = false): ProcessSnapshot {
  return { appId, mode, status, pid: null, port: null, stats: { cpuPercent: cpu, memoryBytes: mem, portOpen }, hasError: false, lastExitCode: null };
}

describe("paths", () => {
  test.each([
    ["  /a/b/  ", "/a/b"],
    ["/", "/"],
    ["C:\\work\\site\\", "C:/work/site"],
    ["\\\\?\\C:\\work", "C:/work"],
    ["\\\\?\\UNC\\server\\share", "//server/share"],
    ["rel/path", "rel/path"],
  ])("normalizePath(%j) = %j", (path, normal) => expect(normalizePath(path)).toBe(normal));

  test.each([
    ["packagePath '.' is the editor folder itself", { subfolder: "/m/repo/", packagePath: "." }, "/m/repo"],
    ["the editor folder minus its package path", { subfolder: "/m/repo/packages/web", packagePath: "packages/web/" }, "/m/repo"],
    ["the editor path wins over the folder", { subfolder: "/x/y", cursorProjectPath: "/m/repo/apps/a", packagePath: "apps/a" }, "/m/repo"],
    ["a folder that does not end in the package path has none", { subfolder: "/m/other", packagePath: "packages/web" }, null],
    ["no package path, no root", { subfolder: "/m/repo" }, null],
    ["backslash paths compare in normal form", { subfolder: "C:\\m\\repo\\pk\\a", packagePath: "pk\\a" }, "C:/m/repo"],
  ])("package root: %s", (_t, fields, root) => expect(packageRoot(app("x", fields))).toBe(root));
});

describe("display names and path hints", () => {
  test.each([
    ["no group", { name: "web" }, true, "web"],
    ["group label prefix", { name: "web", groupId: "/m/repo", groupLabel: "repo" }, true, "repo/web"],
    ["absolute group id reduced to its last part", { name: "web", groupId: "/m/repo" }, true, "repo/web"],
    ["group '.' has no prefix", { name: "web", groupId: ".", groupLabel: "x" }, true, "web"],
    ["label equal to the name", { name: "repo", groupId: "g", groupLabel: "repo" }, true, "repo"],
    ["label '.'", { name: "web", groupId: "g", groupLabel: "." }, true, "web"],
    ["prefix off inside a card", { name: "web", groupId: "g", groupLabel: "repo" }, false, "web"],
  ])("%s", (_t, fields, prefix, name) => expect(displayName(app("x", fields), prefix)).toBe(name));

  test.each([
    ["'.' gives none", { packagePath: "." }, null],
    ["first component dropped", { packagePath: "packages/web" }, "web"],
    ["deeper paths keep the rest", { packagePath: "apps/site/web" }, "site/web"],
    ["one component gives none", { packagePath: "web" }, null],
    ["absolute package path: last component", { packagePath: "/m/repo/web" }, "web"],
    ["no package path: last component of the folder", { subfolder: "/m/repo/tools/" }, "tools"],
  ])("path hint: %s", (_t, fields, hint) => expect(pathHint(app("x", fields))).toBe(hint));
});

const mono = (id: string, pkg: string) => app(id, { subfolder: `/m/mono/${pkg}`, packagePath: pkg, groupId: "/m/mono", groupLabel: "mono" });

describe("sections and their order", () => {
  const apps = [
    app("solo1"),
    mono("a", "packages/a"),
    app("z1", { groupId: "zeta", groupLabel: "Zeta" }),
    mono("b", "packages/b"),
    app("z2", { groupId: "zeta", groupLabel: "Zeta" }),
    app("lonely", { subfolder: "/m/one/pkg", packagePath: "pkg" }),
    app("solo2"),
  ];

  test("apps gather per package root or group id; one-app groups become plain rows", () => {
    const sections = buildSections(apps);
    expect(sections.map((s) => [s.key, s.label, s.apps.map((a) => a.id)])).toEqual([
      ["group:/m/mono", "mono", ["a", "b"]],
      ["group:zeta", "Zeta", ["z1", "z2"]],
      ["app:lonely", "one", ["lonely"]],
      ["app:solo1", "solo1", ["solo1"]],
      ["app:solo2", "solo2", ["solo2"]],
    ]);
  });

  test("the default order puts groups by label first, then single sections in list order", () => {
    const order = orderSections(buildSections(apps), null).map((s) => s.key);
    expect(order).toEqual(["group:/m/mono", "group:zeta", "app:lonely", "app:solo1", "app:solo2"]);
  });

  test.each([
    ["empty stored order: the default", [], ["d1", "d2", "d3"]],
    ["stored keys first, then the missing defaults in default order", ["d3", "d1"], ["d3", "d1", "d2"]],
    ["keys of removed sections drop out", ["gone", "d2", "also-gone"], ["d2", "d1", "d3"]],
    ["a duplicated stored key counts once", ["d2", "d2"], ["d2", "d1", "d3"]],
  ])("merge: %s", (_t, stored, merged) => expect(mergeSectionOrder(stored, ["d1", "d2", "d3"])).toEqual(merged));

  test.each([
    ["down", ["a", "b", "c", "d"], "a", "c", ["b", "c", "a", "d"]],
    ["up", ["a", "b", "c", "d"], "d", "b", ["a", "d", "b", "c"]],
    ["unknown key changes nothing", ["a", "b"], "app:x", "a", ["a", "b"]],
  ])("moveKey %s", (_t, order, from, to, next) => expect(moveKey(order, from, to)).toEqual(next));

  test("group targets take the labelled app's group and the first package root", () => {
    const targets = groupTargets(buildSections([...apps, app("z3", { groupId: "zeta" })]));
    expect(targets).toEqual([
      { key: "/m/mono", groupId: "/m/mono", groupLabel: "mono", scanRoot: "/m/mono" },
      { key: "zeta", groupId: "zeta", groupLabel: "Zeta", scanRoot: "zeta" },
    ]);
    const unlabelled = groupTargets(buildSections([app("p", { groupId: "/g/pp" }), app("q", { groupId: "/g/pp" })]));
    expect(unlabelled).toEqual([{ key: "/g/pp", groupId: "/g/pp", groupLabel: "pp", scanRoot: "/g/pp" }]);
  });

  test.each([
    ["inside the scan root", { subfolder: "/m/mono/tools/cli" }, "tools/cli"],
    ["equal to the scan root", { subfolder: "/m/mono/" }, "."],
    ["outside the scan root", { subfolder: "/m/monolith/x" }, "."],
  ])("moving into a group: %s", (_t, fields, pkg) => {
    const target = { key: "/m/mono", groupId: "/m/mono", groupLabel: "mono", scanRoot: "/m/mono" };
    expect(moveToGroupFields(app("x", fields), target)).toEqual({ groupId: "/m/mono", groupLabel: "mono", packagePath: pkg });
  });

  test("moving out of every group clears the group fields", () => {
    expect(moveToGroupFields(mono("a", "packages/a"), null)).toEqual({ groupId: null, groupLabel: null, packagePath: null });
  });
});

describe("filter and sort", () => {
  const apps = [app("web", { name: "Web" }), mono("a", "packages/a"), app("api", { name: "API", groupId: "svc", groupLabel: "Services" }), app("docs")];
  const index = indexSnapshots([
    snap("web", "dev", "running", 5, 100),
    snap("web", "prod", "stopped", 1, 50),
    snap("a", "dev", "stopped", 0, 0, true),
    snap("api", "prod", "starting", 40, 10),
    snap("docs", "dev", "stopped"),
  ]);
  const summary = { appCacheBytes: { docs: 900, a: 100 } };
  const ids = (query: string, metric: Parameters<typeof filterAndSort>[2]) => filterAndSort(apps, query, metric, index, summary).map((a) => a.id);

  test.each([
    ["", null, ["web", "a", "api", "docs"]],
    ["  WEB ", null, ["web"]],
    ["services/api", null, ["api"]],
    ["packages/a", null, ["a"]],
    ["mono", null, ["a"]],
    ["", "running", ["web", "a", "api"]],
    ["", "cpu", ["api", "web", "a", "docs"]],
    ["", "mem", ["web", "api", "a", "docs"]],
    ["", "cache", ["docs", "a", "web", "api"]],
    ["nothing", null, []],
  ] as const)("query %j, metric %j", (query, metric, expected) => expect(ids(query, metric)).toEqual(expected));

  test("a record the configuration replaced is searched by what it says now", () => {
    const before = [app("web", { name: "Web" }), app("api", { name: "API" })];
    expect(filterAndSort(before, "web", null, index, null).map((a) => a.id)).toEqual(["web"]);
    const after = [app("web", { name: "Storefront" }), before[1]];
    expect(filterAndSort(after, "web", null, index, null).map((a) => a.id)).toEqual([]);
    expect(filterAndSort(after, "store", null, index, null).map((a) => a.id)).toEqual(["web"]);
    // The list without a query is a list of its own, not the configuration's array.
    expect(filterAndSort(after, "", null, index, null)).not.toBe(after);
  });

  test.each([
    ["running", { status: "running" }, true],
    ["starting", { status: "starting" }, true],
    ["stopped but its port still answers", { status: "stopped", portOpen: true }, true],
    ["stopped", { status: "stopped" }, false],
  ] as const)("a %s mode counts as active: %j", (_t, { status, ...rest }, active) => {
    expect(isActive(snap("x", "dev", status, 0, 0, "portOpen" in rest))).toBe(active);
  });

  test.each([
    ["  vite ", null, 'No apps matching "vite"'],
    ["", "running", "No running apps"],
    ["", "cpu", "No apps"],
  ] as const)("empty text for %j / %j", (query, metric, text) => expect(emptyText(query, metric)).toBe(text));

  test.each([
    ["cpu", true, true],
    ["mem", true, true],
    ["cache", true, true],
    ["running", true, false],
    [null, true, false],
    [null, false, true],
  ] as const)("metric %j with groups shown %j is flat: %j", (metric, show, flat) => expect(isFlat(metric, show)).toBe(flat));
});
