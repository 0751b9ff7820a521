import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, test } from "vitest";
import { Sheet } from "../src/components/Sheet";

function open(locked: boolean) {
  let closed = 0;
  render(
    <Sheet open locked={locked} kind="Custom command" title="Run command" onClose={() => closed++}>
      <button type="button">inside</button>
    </Sheet>,
  );
  return () => closed;
}

describe("Sheet", () => {
  test.each([
    [false, 1],
    [true, 0],
  ])("locked %j: a click on the overlay closes it %i times, a click inside never", (locked, expected) => {
    const closed = open(locked);
    fireEvent.click(screen.getByText("inside"));
    fireEvent.click(screen.getByRole("dialog"));
    expect(closed()).toBe(0);
    fireEvent.click(screen.getByTestId("sheet-overlay"));
    expect(closed()).toBe(expected);
  });

  test.each([
    [false, 1],
    [true, 0],
  ])("locked %j: Escape closes it %i times", (locked, expected) => {
    const closed = open(locked);
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    expect(closed()).toBe(expected);
  });

  test("a plain sheet is a dialog named by its title with a labelled close button; a locked one shows a bare ✕", () => {
    const closed = open(false);
    expect(screen.getByRole("dialog", { name: "Run command" })).toHaveTextContent("Custom command");
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(closed()).toBe(1);
  });

  test("the locked sheet's ✕ closes it", () => {
    const closed = open(true);
    expect(screen.queryByRole("button", { name: "Close" })).toBeNull();
    fireEvent.click(screen.getByText("✕"));
    expect(closed()).toBe(1);
  });
});
