import { defineConfig } from "vitest/config";

// Flows of the built page in a real Chromium against the real backend (`orvel-host`, named by
// ORVEL_HOST); run from the C++ tests, which build it.
export default defineConfig({
  test: {
    environment: "node",
    include: ["host-tests/**/*.test.ts"],
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 60_000,
    expect: { poll: { timeout: 10_000 } },
  },
});
