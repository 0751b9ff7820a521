import { describe, expect, it } from "vitest";
import { createImmediate } from "../src/lib/schedulerTask";

describe("createImmediate", () => {
  it("runs each callback in a task of its own after the microtasks, in order, and ignores other messages", async () => {
    const immediate = createImmediate(window);
    const seen: string[] = [];
    let heard = 0;
    window.addEventListener("message", () => (heard += 1));
    window.postMessage("someone else's", "*");
    immediate(() => {
      seen.push("a");
      void Promise.resolve().then(() => seen.push("a's microtask"));
    });
    immediate(() => seen.push("b"));
    void Promise.resolve().then(() => seen.push("microtask"));
    expect(seen).toEqual([]);
    await new Promise((done) => immediate(() => done(null)));
    expect(seen).toEqual(["microtask", "a", "a's microtask", "b"]);
    // Only the other sender's message reaches the page's own listeners.
    expect(heard).toBe(1);
  });
});
