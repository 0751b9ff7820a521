import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { PAGE_DIR } from "./harness";

// The engine holds a script's source as long as the page lives, two bytes a character as soon as
// one character is past Latin-1: the built scripts say every other character with an escape.
describe("the built page's scripts", () => {
  it("are ASCII, each of them", () => {
    const scripts = readdirSync(join(PAGE_DIR, "assets")).filter((name) => name.endsWith(".js"));
    expect(scripts.length).toBeGreaterThan(1);
    const outside = scripts.flatMap((name) => {
      const text = readFileSync(join(PAGE_DIR, "assets", name), "utf8");
      const at = text.search(/[^\x00-\x7f]/);
      return at < 0 ? [] : [`${name}: ${JSON.stringify(text.slice(Math.max(0, at - 20), at + 5))}`];
    });
    expect(outside).toEqual([]);
  });
});
