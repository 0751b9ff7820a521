import { describe, expect, test, vi } from "vitest";
import {
  derivedIcon,
  fileIconValue,
  iconHash,
  ICON_ROTATIONS,
  NAMED_ICONS,
  namedIconValue,
  parseIconValue,
  projectIcon,
  randomIcon,
} from "../src/features/icons/iconValue";

describe("icon values", () => {
  test.each([
    ["", { kind: "empty" }],
    ["   ", { kind: "empty" }],
    [null, { kind: "empty" }],
    ["file:/home/me/app/icon.png", { kind: "file", path: "/home/me/app/icon.png" }],
    ["lucide:Rocket", { kind: "named", name: "Rocket", rotation: 0 }],
    ["lucide:Rocket:-12", { kind: "named", name: "Rocket", rotation: -12 }],
    ["lucide:Unknown:30", { kind: "named", name: "Package", rotation: 30 }],
    ["lucide:Rocket:abc", { kind: "named", name: "Rocket", rotation: 0 }],
    ["lucide:Rocket:Infinity", { kind: "named", name: "Rocket", rotation: 0 }],
    ["🚀", { kind: "text", text: "🚀" }],
    ["AB", { kind: "text", text: "AB" }],
  ])("%j parses as %j", (value, parsed) => {
    expect(parseIconValue(value)).toEqual(parsed);
  });

  test.each([
    [["Rocket"], "lucide:Rocket"],
    [["Rocket", 0], "lucide:Rocket"],
    [["  Zap ", -6], "lucide:Zap:-6"],
    [["", 12], "lucide:Package:0"],
    [["   "], "lucide:Package:0"],
  ] as const)("namedIconValue%j is %s", (args, value) => {
    expect(namedIconValue(...(args as unknown as [string, number?]))).toBe(value);
  });

  test("fileIconValue prefixes a path once", () => {
    expect(fileIconValue("/a/b.png")).toBe("file:/a/b.png");
    expect(fileIconValue("file:/a/b.png")).toBe("file:/a/b.png");
  });
});

describe("iconHash and derivedIcon", () => {
  test.each([
    ["", 0],
    ["a", 97],
    ["ab", 97 * 31 + 98],
    ["hello", 99162322],
    // Wraps to 32 bits at every step, as a 32-bit integer would.
    ["/home/dev/projects/some-long-folder-name", iconHash("/home/dev/projects/some-long-folder-name") | 0],
    ["é", 233],
    ["😀", 0xd83d * 31 + 0xde00],
  ])("iconHash(%j) = %i", (text, hash) => {
    expect(iconHash(text)).toBe(hash);
    expect(Number.isInteger(hash) && hash >= -(2 ** 31) && hash < 2 ** 31).toBe(true);
  });

  test("a long text wraps like a signed 32-bit integer", () => {
    // "polygenelubricants" is a well-known text whose 31-hash is exactly -2^31.
    expect(iconHash("polygenelubricants")).toBe(-2147483648);
  });

  test("the hash -2,147,483,648 picks name index 16 (2,147,483,648 mod 28)", () => {
    // seed ":rot" suffix gives another hash; only the name index depends on the seed's own hash.
    const value = derivedIcon("polygenelubricants");
    expect(value.startsWith(`lucide:${NAMED_ICONS[16]}`)).toBe(true);
    expect(NAMED_ICONS[16]).toBe("Layers");
  });

  test.each(["/home/dev/web", "/home/dev/api", "C:\\work\\site", "x"])("derivedIcon(%j) is stable and built from the tables", (seed) => {
    const value = derivedIcon(seed);
    expect(derivedIcon(seed)).toBe(value);
    const name = NAMED_ICONS[Math.abs(iconHash(seed)) % 28];
    const rotation = ICON_ROTATIONS[Math.abs(iconHash(`${seed}:rot`)) % 11];
    expect(value).toBe(namedIconValue(name, rotation));
  });

  test("without a seed the draw is random but still a table value", () => {
    const random = vi.spyOn(Math, "random").mockReturnValue(0.999);
    expect(derivedIcon()).toBe("lucide:Zap:-30");
    random.mockReturnValue(0);
    expect(derivedIcon(null)).toBe("lucide:AppWindow:-18");
  });

  test("projectIcon keeps a detected value and derives one for a blank answer", () => {
    expect(projectIcon("/p", "file:/p/icon.png")).toBe("file:/p/icon.png");
    expect(projectIcon("/p", "  ")).toBe(derivedIcon("/p"));
    expect(projectIcon("/p", null)).toBe(derivedIcon("/p"));
  });

  test("randomIcon draws until it differs from the current value, 24 times at most", () => {
    const random = vi.spyOn(Math, "random").mockReturnValue(0);
    // Every draw equals the current value: after 24 tries one more draw is returned as it is.
    expect(randomIcon(" lucide:AppWindow:-18 ")).toBe("lucide:AppWindow:-18");
    expect(random).toHaveBeenCalledTimes(2 * 25);
    random.mockReset();
    const draws = [0, 0, 0.5, 0.5];
    vi.spyOn(Math, "random").mockImplementation(() => draws.shift() ?? 0.5);
    expect(randomIcon("lucide:AppWindow:-18")).toBe(namedIconValue(NAMED_ICONS[14], ICON_ROTATIONS[5]));
  });
});
