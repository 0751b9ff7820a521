import { defineConfig } from "vitest/config";

// Measurements, not tests: they print figures and check only that the page kept working.
export default defineConfig({
  test: {
    environment: "node",
    include: ["bench/**/*.run.ts"],
    fileParallelism: false,
    testTimeout: 600_000,
    hookTimeout: 120_000,
  },
});
