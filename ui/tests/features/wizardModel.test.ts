import { describe, expect, it } from "vitest";
import {
  applyInspection,
  autoPortHint,
  commandOptions,
  forwardConflict,
  forwardLabel,
  groupForScanRoot,
  holderName,
  holderOf,
  newSetup,
  portList,
  portWarning,
  previewAutoPorts,
  setupValid,
  wizardCreateParams,
  wizardSteps,
  withTypedSetup,
  type CandidateSetup,
  type Setups,
} from "../../src/features/wizard/wizardModel";
import { app, candidate } from "./fixtures";

const setup = (extra: Partial<CandidateSetup> = {}): CandidateSetup => ({ ...newSetup(candidate("x", ".")), ...extra });
const registry = { min: 3000, max: 3005, reserved: [3001] };

describe("steps and forward button", () => {
  const one = [candidate("web", ".")];
  const two = [candidate("a", "a"), candidate("b", "b")];

  it.each([
    ["one project, its configure page", 2, one, ["web"], one, 3, "Add app · 3/3", "Add app"],
    ["two selected on confirm", 1, two, ["a", "b"], [], 4, "Add app · 2/4", "Continue"],
    ["none selected on confirm is the last step", 1, two, [], [], 2, "Add app · 2/2", "Add app"],
    ["first of two configure pages", 2, two, ["a", "b"], two, 4, "Add app · 3/4", "Continue"],
    ["last of two configure pages", 3, two, ["a", "b"], two, 4, "Add app · 4/4", "Add 2 apps"],
    ["batch fixed even if selection changed", 3, two, ["a"], two, 4, "Add app · 4/4", "Add 2 apps"],
  ])("%s", (_name, index, candidates, selected, batch, count, header, label) => {
    const steps = wizardSteps(index, candidates, new Set(selected), batch);
    expect(steps).toHaveLength(count);
    expect(`Add app · ${index + 1}/${steps.length}`).toBe(header);
    expect(forwardLabel(false, index === steps.length - 1, batch.length)).toBe(label);
  });

  it("names the steps and says Adding… while busy", () => {
    const steps = wizardSteps(0, [candidate("web", ".")], new Set(["web"]), []);
    expect(steps.map((s) => s.title)).toEqual(["Pick folder", "Confirm candidates", "web"]);
    expect(forwardLabel(true, true, 3)).toBe("Adding…");
  });
});

describe("setups", () => {
  it("defaults missing scripts and takes the first detected one", () => {
    const s = newSetup(candidate("x", ".", { scripts: { dev: ["vite", "next dev"], build: [], start: [] } }));
    expect([s.devCommand, s.buildCommand, s.startCommand]).toEqual(["vite", "npm run build", "npm run start"]);
    expect([s.devEnabled, s.buildEnabled, s.startEnabled, s.autoPort, s.port, s.portCanApply]).toEqual([true, true, true, false, null, true]);
  });

  it.each([
    ["defaults", {}, true],
    ["blank name", { name: "  " }, false],
    ["all disabled", { devEnabled: false, buildEnabled: false, startEnabled: false }, false],
    ["enabled but blank", { devCommand: " ", buildCommand: "", startCommand: "\t" }, false],
    ["only a disabled one filled", { devCommand: "", buildCommand: "", startEnabled: false }, false],
    ["one enabled and filled", { devCommand: "", buildCommand: "", startCommand: "node ." }, true],
  ])("valid: %s", (_name, extra, valid) => {
    expect(setupValid(setup(extra))).toBe(valid);
  });

  it("offers each script once and no blank ones", () => {
    expect(commandOptions(["a", "", "b", "a", " "])).toEqual(["a", "b"]);
  });

  it.each([
    [{ portCanApply: false, portReason: "Tauri." }, true, "Tauri."],
    [{ portCanApply: false }, true, "The launcher cannot change this project's port."],
    [{ autoPort: true }, true, "Existing project port is ignored. Assigned from your port range settings."],
    [{ autoPort: true }, false, "Auto allocation is off in Port settings. The project port is kept until you turn it on."],
    [{}, true, "Uses the project's existing port (read-only)."],
  ])("hint %j allocation=%s", (extra, enabled, hint) => {
    expect(autoPortHint(setup(extra), enabled)).toBe(hint);
  });
});

describe("port inspection", () => {
  it.each([
    ["cannot apply switches Auto off", setup({ autoPort: true, port: 3002 }), { canApply: false, nativePort: 5173, reason: "set" }, { autoPort: false, port: 5173, portCanApply: false, portReason: "set" }],
    ["Auto keeps its port", setup({ autoPort: true, port: 3002 }), { canApply: true, nativePort: 5173, reason: null }, { autoPort: true, port: 3002, nativePort: 5173 }],
    ["fixed takes the native port", setup(), { canApply: true, nativePort: 8080, reason: null }, { autoPort: false, port: 8080, nativePort: 8080 }],
    ["no native port", setup({ port: 8080, nativePort: 8080 }), { canApply: true, nativePort: null, reason: null }, { port: null, nativePort: null }],
  ])("%s", (_name, before, info, expected) => {
    expect(applyInspection(before, info)).toMatchObject(expected);
  });

  it("changes nothing when the answer matches", () => {
    const before = setup({ port: 8080, nativePort: 8080 });
    expect(applyInspection(before, { canApply: true, nativePort: 8080, reason: null })).toBe(before);
  });
});

describe("two-pass preview", () => {
  const run = (setups: Setups, registered: Array<number | null> = [], enabled = true) =>
    previewAutoPorts({ batchIds: Object.keys(setups), setups, registry, registeredPorts: registered, allocationEnabled: enabled });

  it.each([
    ["consecutive free ports skipping reserved and registered", { a: setup({ autoPort: true }), b: setup({ autoPort: true }) }, [3000], { a: 3002, b: 3003 }],
    ["a later fixed port is claimed before an earlier Auto one", { a: setup({ autoPort: true }), b: setup({ port: 3000 }) }, [], { a: 3002, b: 3000 }],
    ["a full range falls back to min", { a: setup({ autoPort: true }) }, [3000, 3002, 3003, 3004, 3005], { a: 3000 }],
    ["fixed setups keep their ports, even duplicates", { a: setup({ port: 4000 }), b: setup({ port: 4000 }) }, [], { a: 4000, b: 4000 }],
  ])("%s", (_name, setups, registered, ports) => {
    const preview = run(setups, registered);
    expect(Object.fromEntries(Object.entries(preview).map(([k, v]) => [k, v.port]))).toEqual(ports);
  });

  it("with allocation off, Auto setups keep their port", () => {
    const preview = run({ a: setup({ autoPort: true, port: 5173 }), b: setup({ autoPort: true }) }, [], false);
    expect([preview.a.port, preview.b.port]).toEqual([5173, null]);
  });
});

describe("holder lookup", () => {
  const apps = [app("r1", { name: "Registered", port: 3000 }), app("r2", { port: null })];
  const batch = [candidate("c1", "c1", { name: "First" }), candidate("c2", "c2", { name: "Second" })];
  const preview: Setups = { c1: setup({ port: 4000 }), c2: setup({ port: 4000 }) };
  const list = portList(apps, ["c1", "c2"], preview);

  it.each([
    ["a registered app wins", "c1", 3000, "Registered"],
    ["another batch candidate", "c1", 4000, "Second"],
    ["never itself", "c2", 4000, "First"],
    ["a free port", "c1", 5000, null],
    ["no port", "c1", null, null],
  ])("%s", (_name, id, port, name) => {
    const holder = holderOf(list, id, port);
    expect(holder ? holderName(holder, { batch, apps }) : null).toBe(name);
  });

  it("names an unknown holder another app and words the warning by allocation", () => {
    expect(holderName({ id: "zz", port: 1 }, { batch, apps })).toBe("another app");
    expect(portWarning(3000, "Registered", true, true)).toBe("Port 3000 is already used by Registered. Turn on auto allocation to get a free port.");
    expect(portWarning(3000, "Registered", true, false)).toBe("Port 3000 is already used by Registered.");
    expect(portWarning(3000, "Registered", false, true)).toBe("Port 3000 is already used by Registered.");
  });
});

describe("forward conflict", () => {
  const apps = [app("r1", { name: "Registered", port: 3000 })];
  const batch = [candidate("c1", "c1", { name: "First" }), candidate("c2", "c2", { name: "Second" })];
  const ctx = (setups: Setups, enabled = true) => ({
    candidateId: "c2",
    batchIds: ["c1", "c2"],
    setups,
    registry,
    registeredPorts: apps.map((a) => a.port),
    allocationEnabled: enabled,
    apps,
    batch,
  });

  it.each([
    ["held by a registered app", { c1: setup(), c2: setup({ port: 3000 }) }, true, { attemptedPort: 3000, suggestedPort: 3002, conflictLabel: "Registered" }],
    ["held by a batch candidate", { c1: setup({ port: 3004 }), c2: setup({ port: 3004 }) }, true, { attemptedPort: 3004, suggestedPort: 3002, conflictLabel: '"First" in this batch' }],
    ["allocation disabled", { c1: setup(), c2: setup({ port: 3000 }) }, false, null],
    ["Auto already on", { c1: setup(), c2: setup({ port: 3000, autoPort: true }) }, true, null],
    ["cannot apply", { c1: setup(), c2: setup({ port: 3000, portCanApply: false }) }, true, null],
    ["free port", { c1: setup(), c2: setup({ port: 3003 }) }, true, null],
  ])("%s", (_name, setups, enabled, expected) => {
    expect(forwardConflict(ctx(setups, enabled))).toEqual(expected);
  });
});

describe("groupForScanRoot", () => {
  it.each([
    ["no app there: the folder itself", "/work/mono/", [], { groupId: "/work/mono", groupLabel: "mono" }],
    [
      "an app beneath with a group",
      "/work/mono",
      [app("x", { subfolder: "/work/mono/web", groupId: "g1", groupLabel: "/work/mono" })],
      { groupId: "g1", groupLabel: "mono" },
    ],
    [
      "the editor folder counts, not the subfolder",
      "/work/mono",
      [app("x", { subfolder: "/other", cursorProjectPath: "/work/mono", groupId: "g2", groupLabel: "Mono" })],
      { groupId: "g2", groupLabel: "Mono" },
    ],
    [
      "a sibling with a common prefix is not beneath",
      "/work/mono",
      [app("x", { subfolder: "/work/mono-old/web", groupId: "g3", groupLabel: "old" })],
      { groupId: "/work/mono", groupLabel: "mono" },
    ],
    [
      "an app without a label is passed over",
      "/work/mono",
      [app("x", { subfolder: "/work/mono/a", groupId: "g4" }), app("y", { subfolder: "/work/mono/b", groupId: "g5", groupLabel: "five" })],
      { groupId: "g5", groupLabel: "five" },
    ],
  ])("%s", (_name, folder, apps, group) => {
    expect(groupForScanRoot(folder, apps)).toEqual(group);
  });
});

describe("create parameters", () => {
  const c = candidate("web", "apps/web", { absolutePath: "/work/root/apps/web" });
  const group = { groupId: "/work/root", groupLabel: "root" };

  it("sends the keys in order, trimmed, with the final port", () => {
    const params = wizardCreateParams(c, setup({ name: " Web ", devCommand: " vite ", autoPort: true, portCanApply: true }), group, "lucide:box", 3002);
    expect(Object.keys(params)).toEqual([
      "name", "subfolder", "devCommand", "buildCommand", "startCommand", "devEnabled", "buildEnabled", "startEnabled",
      "cursorProjectPath", "groupId", "groupLabel", "packagePath", "icon", "port", "autoPort",
    ]);
    expect(params).toEqual({
      name: "Web",
      subfolder: "/work/root/apps/web",
      devCommand: "vite",
      buildCommand: "npm run build",
      startCommand: "npm run start",
      devEnabled: true,
      buildEnabled: true,
      startEnabled: true,
      cursorProjectPath: "/work/root/apps/web",
      groupId: "/work/root",
      groupLabel: "root",
      packagePath: "apps/web",
      icon: "lucide:box",
      port: 3002,
      autoPort: true,
    });
  });

  it.each([
    [{ autoPort: true, portCanApply: false }, null, false],
    [{ autoPort: false }, null, false],
  ])("leaves out a missing port and sends Auto only when it can apply (%j)", (extra, port, auto) => {
    const params = wizardCreateParams(c, setup(extra), group, "i", port);
    expect("port" in params).toBe(false);
    expect(params.autoPort).toBe(auto);
  });
});

describe("the configure page's fields at the click", () => {
  const setups: Setups = { x: setup({ name: "Web sh", devCommand: "npm run dev" }), y: setup({ name: "Other" }) };
  it.each<[string, Record<string, string>, Partial<CandidateSetup> | null]>([
    ["a name typed past the state is what is saved", { name: "Web shop" }, { name: "Web shop" }],
    ["a typed command and an emptied one", { devCommand: "node server.js", buildCommand: "" }, { devCommand: "node server.js", buildCommand: "" }],
    ["fields that say what the state holds change nothing", { name: "Web sh", devCommand: "npm run dev" }, null],
    ["a field the page does not hold keeps its state", { port: "4000" }, null],
  ])("%s", (_, typed, change) => {
    const next = withTypedSetup(setups, "x", new Map(Object.entries(typed)));
    if (change == null) expect(next).toBe(setups);
    else expect(next).toEqual({ ...setups, x: { ...setups.x, ...change } });
    expect(next.y).toBe(setups.y);
  });

  it("an unknown candidate changes nothing", () => {
    expect(withTypedSetup(setups, "z", new Map([["name", "Z"]]))).toBe(setups);
  });
});
