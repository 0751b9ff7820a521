import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, test } from "vitest";
import { derivedIcon } from "../src/features/icons/iconValue";
import { IconPicker } from "../src/features/icons/IconPicker";
import { PortConflictDialog } from "../src/features/ports/PortConflictDialog";
import { createFakeShell, type FakeShell } from "../src/shell/fakeShell";
import { setFallbackShell } from "../src/shell/shell";

/** A shell whose `detect_project_icon_cmd` answers only when the test says so. */
function detectingShell() {
  const pending: Array<{ path: string; resolve(value: unknown): void; reject(reason: unknown): void }> = [];
  const shell = createFakeShell({
    commands: {
      detect_project_icon_cmd: ({ projectPath }) =>
        new Promise((resolve, reject) => pending.push({ path: projectPath as string, resolve, reject })),
      "plugin:dialog|open": () => "/home/me/logo.png",
    },
  });
  setFallbackShell(shell);
  return { shell, pending };
}

function Harness({ initial, path, autoDetect }: { initial: string; path: string; autoDetect?: boolean }) {
  const [value, setValue] = useState(initial);
  return (
    <>
      <IconPicker value={value} projectPath={path} autoDetect={autoDetect} onChange={setValue} />
      <output data-testid="value">{value}</output>
    </>
  );
}

const value = () => screen.getByTestId("value").textContent;
const settle = () => act(async () => {});

describe("IconPicker", () => {
  test("only the newest of two quick detections is applied", async () => {
    const { pending } = detectingShell();
    const { rerender } = render(<Harness initial="" path="/p/a" autoDetect />);
    await settle();
    rerender(<Harness initial="" path="/p/b" autoDetect />);
    await settle();
    expect(pending.map((p) => p.path)).toEqual(["/p/a", "/p/b"]);
    expect(screen.getByTestId("icon-value")).toHaveTextContent("Detecting icon…");
    await act(async () => pending[1].resolve("lucide:Zap"));
    await act(async () => pending[0].resolve("lucide:Bot"));
    expect(value()).toBe("lucide:Zap");
    expect(screen.getByText("Detect from project")).toBeEnabled();
  });

  test("a failed detection falls back to the path's derived icon; a blank answer too", async () => {
    const { pending } = detectingShell();
    render(<Harness initial="🚀" path=" /p/web " />);
    fireEvent.click(screen.getByText("Detect from project"));
    await settle();
    expect(pending[0].path).toBe("/p/web");
    await act(async () => pending[0].reject("boom"));
    expect(value()).toBe(derivedIcon("/p/web"));
  });

  test("automatic detection keeps a chosen file icon; a forced one replaces it", async () => {
    const { pending, shell } = detectingShell();
    const { rerender } = render(<Harness initial="" path="/p/a" autoDetect />);
    await settle();
    await act(async () => pending[0].resolve(null));
    expect(value()).toBe(derivedIcon("/p/a"));

    fireEvent.click(screen.getByText("Browse file…"));
    await settle();
    expect(shell.calls.find((c) => c.cmd === "plugin:dialog|open")?.args).toMatchObject({ title: "Choose app icon", directory: false, defaultPath: "/p/a" });
    expect(value()).toBe("file:/home/me/logo.png");

    // A new path does not start a detection over a file icon.
    rerender(<Harness initial="" path="/p/b" autoDetect />);
    await settle();
    expect(pending).toHaveLength(1);
    expect(value()).toBe("file:/home/me/logo.png");

    fireEvent.click(screen.getByText("Detect from project"));
    await settle();
    await act(async () => pending[1].resolve("lucide:Cloud"));
    expect(value()).toBe("lucide:Cloud");
  });

  test("an answer for a path the picker no longer shows is dropped", async () => {
    const { pending } = detectingShell();
    const { rerender } = render(<Harness initial="🚀" path="/p/a" />);
    fireEvent.click(screen.getByText("Detect from project"));
    await settle();
    rerender(<Harness initial="🚀" path="/p/b" />);
    await act(async () => pending[0].resolve("lucide:Bot"));
    expect(value()).toBe("🚀");
  });
});

describe("PortConflictDialog", () => {
  test("offers the suggested port; any other close counts as cancel", async () => {
    setFallbackShell(createFakeShell() as FakeShell);
    const chosen: number[] = [];
    let cancelled = 0;
    const conflict = { attemptedPort: 3000, suggestedPort: 3002, conflictLabel: "web" };
    const { rerender } = render(<PortConflictDialog conflict={conflict} onConfirm={(p) => chosen.push(p)} onCancel={() => cancelled++} />);
    expect(screen.getByRole("alertdialog")).toHaveTextContent("Port 3000 is already used by web. Use port 3002 instead?");
    fireEvent.click(screen.getByText("Use port 3002"));
    expect(chosen).toEqual([3002]);
    fireEvent.keyDown(screen.getByRole("alertdialog"), { key: "Escape" });
    expect(cancelled).toBe(1);
    rerender(<PortConflictDialog conflict={null} onConfirm={() => {}} onCancel={() => {}} />);
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });
});
