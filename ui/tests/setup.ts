import "@testing-library/jest-dom/vitest";
import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";
import { setFallbackShell } from "../src/shell/shell";

// jsdom lays nothing out and has no scrolling; the log list scrolls its end into view a frame
// after lines arrive, which may land after a test has ended.
if (!Element.prototype.scrollTo) {
  Element.prototype.scrollTo = function scrollTo() {};
}

afterEach(() => {
  cleanup();
  delete window.__ORVEL__;
  setFallbackShell(null);
});
