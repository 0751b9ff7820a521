import "@testing-library/jest-dom/vitest";
import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";
import { setFallbackShell } from "../src/shell/shell";

afterEach(() => {
  cleanup();
  delete window.__ORVEL__;
  setFallbackShell(null);
});
