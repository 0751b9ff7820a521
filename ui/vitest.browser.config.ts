import { defineConfig } from "vitest/config";

// The flows drive the built page in a real Chromium; one browser per file, files one at a time so
// a loaded machine does not starve them.
export default defineConfig({
  test: {
    environment: "node",
    include: ["browser-tests/**/*.test.ts"],
    fileParallelism: false,
    testTimeout: 30_000,
    hookTimeout: 60_000,
  },
});
