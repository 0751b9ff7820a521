import { describe, expect, it } from "vitest";
import { formatBytes, formatPercent, stripTerminalCodes } from "../src/lib/format";

const MiB = 1024 * 1024;

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "2 KB"],
    [500 * 1024, "500 KB"],
    [MiB - 1, "1024 KB"],
    [MiB, "1.0 MB"],
    [5.25 * MiB, "5.3 MB"],
    [1023 * MiB, "1023.0 MB"],
    [1024 * MiB, "1.0 GB"],
    [1.5 * 1024 * MiB, "1.5 GB"],
    [2048 * 1024 * MiB, "2048.0 GB"],
  ])("%d bytes is %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});

describe("formatPercent", () => {
  it.each([
    [12.5, "12.5%"],
    [0, "0.0%"],
    [100, "100.0%"],
    [3.14159, "3.1%"],
    [250.06, "250.1%"],
  ])("%d is %s", (value, text) => {
    expect(formatPercent(value)).toBe(text);
  });
});

describe("stripTerminalCodes", () => {
  it.each([
    ["colours and reset", "\x1b[1;32mready\x1b[0m in 120ms", "ready in 120ms"],
    ["private cursor and erase sequences", "\x1b[?25l\x1b[2K\x1b[1Gbuilding", "building"],
    ["intermediate byte", "a\x1b[0 qb", "ab"],
    ["window title ended by BEL", "\x1b]0;vite dev\x07Local: http://localhost:5173/", "Local: http://localhost:5173/"],
    ["hyperlink ended by ESC backslash", "see \x1b]8;;https://x.dev\x1b\\docs\x1b]8;;\x1b\\ now", "see docs now"],
    ["two-character escapes", "\x1b7saved\x1b8\x1bM", "saved"],
    ["every carriage return", "50%\r100%\r\n", "50%100%\n"],
    ["plain text untouched", "[info] port 3000 [ok]", "[info] port 3000 [ok]"],
    ["unicode untouched", "✓ compiled — 日本語", "✓ compiled — 日本語"],
  ])("removes %s", (_case, input, output) => {
    expect(stripTerminalCodes(input)).toBe(output);
  });
});
