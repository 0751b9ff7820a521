// Colours as the page really paints them: computed styles turned into RGBA through a canvas (so
// any CSS colour syntax reads), layered over what lies behind, with the element's opacity.

import type { Page } from "playwright-core";

export interface FilledButton {
  text: string;
  ratio: number;
  disabled: boolean;
}

/** Every visible button with a background of its own, and the contrast of its text against it. */
export async function filledButtonContrasts(page: Page): Promise<FilledButton[]> {
  await settled(page);
  return page.evaluate(() => {
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 1;
    const ctx = canvas.getContext("2d", { willReadFrequently: true })!;
    type Rgba = [number, number, number, number];
    const rgba = (css: string): Rgba => {
      ctx.clearRect(0, 0, 1, 1);
      ctx.fillStyle = "#000";
      ctx.fillStyle = css;
      ctx.fillRect(0, 0, 1, 1);
      const [r, g, b, a] = ctx.getImageData(0, 0, 1, 1).data;
      return [r, g, b, a / 255];
    };
    const over = (top: Rgba, below: Rgba): Rgba => {
      const a = top[3];
      return [top[0] * a + below[0] * (1 - a), top[1] * a + below[1] * (1 - a), top[2] * a + below[2] * (1 - a), 1];
    };
    const backdrop = (element: Element | null): Rgba => {
      const layers: Rgba[] = [];
      for (let node = element; node; node = node.parentElement) {
        const colour = rgba(getComputedStyle(node).backgroundColor);
        if (colour[3] > 0) layers.push(colour);
        if (colour[3] >= 1) break;
      }
      return layers.reduceRight<Rgba>((below, top) => over(top, below), [255, 255, 255, 1]);
    };
    const luminance = ([r, g, b]: Rgba) => {
      const lin = (c: number) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    };
    const opacity = (element: Element) => {
      let o = 1;
      for (let node: Element | null = element; node; node = node.parentElement) o *= Number(getComputedStyle(node).opacity);
      return o;
    };
    const found: Array<{ text: string; ratio: number; disabled: boolean }> = [];
    for (const button of document.querySelectorAll<HTMLElement>("button, [role=button]")) {
      const style = getComputedStyle(button);
      const own = rgba(style.backgroundColor);
      const text = button.innerText.trim();
      const box = button.getBoundingClientRect();
      if (own[3] === 0 || text === "" || box.width === 0 || style.visibility === "hidden") continue;
      const behind = backdrop(button.parentElement);
      const fill = over(own, behind);
      const ink = over(rgba(style.color), fill);
      const o = opacity(button);
      const seenFill = over([...fill.slice(0, 3), o] as Rgba, behind);
      const seenInk = over([...ink.slice(0, 3), o] as Rgba, behind);
      const [light, dark] = [luminance(seenFill), luminance(seenInk)].sort((a, b) => b - a);
      found.push({ text, ratio: Math.round(((light + 0.05) / (dark + 0.05)) * 100) / 100, disabled: (button as HTMLButtonElement).disabled === true });
    }
    return found;
  });
}

/** Waits for entrances and colour transitions to end; endless ones (spinners, pulses) do not count. */
export function settled(page: Page): Promise<void> {
  return page.evaluate(async () => {
    const finite = document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations !== Infinity);
    await Promise.all(finite.map((a) => a.finished.catch(() => {})));
  });
}

/** The alpha of an element's own computed background. */
export function backgroundAlpha(page: Page, selector: string): Promise<number[]> {
  return page.$$eval(selector, (elements) => {
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 1;
    const ctx = canvas.getContext("2d", { willReadFrequently: true })!;
    return elements.map((element) => {
      ctx.clearRect(0, 0, 1, 1);
      ctx.fillStyle = getComputedStyle(element).backgroundColor;
      ctx.fillRect(0, 0, 1, 1);
      return ctx.getImageData(0, 0, 1, 1).data[3] / 255;
    });
  });
}
