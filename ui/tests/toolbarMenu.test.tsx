import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { PopoverToolbarMenu } from "../src/features/popover/PopoverToolbarMenu";
import { createFakeShell } from "../src/shell/fakeShell";

afterEach(() => {
  delete window.__ORVEL__;
});

describe("popover toolbar menu", () => {
  it("ends with Quit, which asks the shell to exit with status 0 and closes the menu", async () => {
    const shell = createFakeShell({ label: "popover", commands: { "plugin:process|exit": () => null } });
    window.__ORVEL__ = shell;
    const actions = { onScanFolder: vi.fn(), onToggleShowGroup: vi.fn(), onPortAllocation: vi.fn(), onSetupCursor: vi.fn() };
    render(<PopoverToolbarMenu showGroup={false} {...actions} />);

    fireEvent.click(screen.getByRole("button", { name: "More options" }));
    const items = [...screen.getByRole("menu").querySelectorAll<HTMLElement>("[role^=menuitem]")];
    expect(items.at(-1)).toHaveTextContent(/^Quit$/);
    fireEvent.click(items.at(-1)!);
    await act(async () => {});

    expect(shell.calls).toEqual([{ cmd: "plugin:process|exit", args: { code: 0 } }]);
    expect(screen.queryByRole("menu")).toBeNull();
    for (const action of Object.values(actions)) expect(action).not.toHaveBeenCalled();
  });
});
