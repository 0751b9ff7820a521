import { describe, expect, test } from "vitest";
import { sizesAfterBorderDrag, sizesAfterUserResize, sizesFromUi, toolbarMenuLeft, windowWidth } from "../src/features/popover/panelGeometry";

const sizes = { mainWidth: 480, logWidth: 480, height: 640 };

describe("panel geometry", () => {
  test.each([
    [{}, sizes],
    [{ mainPanelWidth: 400, logPanelWidth: 300, windowHeight: 500 }, { mainWidth: 400, logWidth: 300, height: 500 }],
    [{ mainPanelWidth: null, logPanelWidth: 0, windowHeight: 700 }, { mainWidth: 480, logWidth: 480, height: 700 }],
  ])("sizes from ui %j", (ui, expected) => expect(sizesFromUi(ui)).toEqual(expected));

  test("the window is the main panel, plus the log panel while it is open", () => {
    expect(windowWidth(sizes, false)).toBe(480);
    expect(windowWidth({ ...sizes, logWidth: 300 }, true)).toBe(780);
  });

  test.each([
    ["closed panel: the main width follows", false, { width: 1000, height: 1200 }, 2, { mainWidth: 500, logWidth: 480, height: 600 }],
    ["closed panel narrower than 320 stores 320", false, { width: 200, height: 640 }, 1, { mainWidth: 320, logWidth: 480, height: 640 }],
    ["open panel: the log width takes the change", true, { width: 1100, height: 640 }, 1, { mainWidth: 480, logWidth: 620, height: 640 }],
    ["open panel never under 240", true, { width: 600, height: 640 }, 1, { mainWidth: 480, logWidth: 240, height: 640 }],
    ["fractional scale rounds", false, { width: 701, height: 961 }, 1.5, { mainWidth: 467, logWidth: 480, height: 641 }],
  ])("user resize: %s", (_t, open, physical, scale, expected) => {
    expect(sizesAfterUserResize(sizes, open, physical, scale)).toEqual(expected);
  });

  test.each([
    ["a plain move", 40, 520, 440],
    ["main would go under 320: log gives the shortfall back", -200, 320, 640],
    ["log would go under 240: main gives it back", 300, 720, 240],
    ["far beyond both", 10_000, 720, 240],
  ])("border drag: %s", (_t, dx, main, log) => {
    const next = sizesAfterBorderDrag(sizes, dx);
    expect([next.mainWidth, next.logWidth]).toEqual([main, log]);
    expect(next.mainWidth + next.logWidth).toBe(960);
  });

  test("a border drag from sizes already at both minimums keeps both there", () => {
    expect(sizesAfterBorderDrag({ mainWidth: 320, logWidth: 240, height: 1 }, -50)).toMatchObject({ mainWidth: 320, logWidth: 240 });
  });

  test.each([
    [470, 480, 258],
    [100, 480, 8],
    [480, 300, 80],
  ])("toolbar menu left for button right %i in a %i px window: %i", (right, width, left) => {
    expect(toolbarMenuLeft(right, width)).toBe(left);
  });
});
