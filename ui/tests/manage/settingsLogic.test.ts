import { describe, expect, it } from "vitest";
import { isPortLocked, portHint } from "../../src/features/settings/portControl";

describe("settings port control", () => {
  const native = "Uses the original project port. Turn Auto on in Port settings to change it.";
  it.each([
    // autoPort, control, locked, hint
    [true, null, false, native],
    [false, null, true, native],
    [true, { canApply: true, nativePort: 3000, reason: null }, false, native],
    [true, { canApply: false, nativePort: 3000, reason: "The dev script sets --port 3000" }, true, "The dev script sets --port 3000"],
    [true, { canApply: false, nativePort: null, reason: null }, true, "The launcher cannot change this project's port."],
  ])("auto %s, control %j", (autoPort, control, locked, hint) => {
    expect(isPortLocked({ autoPort }, control)).toBe(locked);
    expect(portHint(control)).toBe(hint);
  });

  it("is never locked without an app", () => {
    expect(isPortLocked(null, { canApply: false, nativePort: null, reason: null })).toBe(false);
  });
});
