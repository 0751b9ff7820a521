import { act } from "@testing-library/react";
import { afterEach, beforeEach } from "vitest";
import { makeConfig, makeSummary } from "../browser-tests/fixtures";
import { createFakeShell, type FakeShell } from "../src/shell/fakeShell";
import type { StartedPage } from "../src/start";

export const emptyConfig = {
  ...makeConfig([]),
  portRegistry: { min: 30000, max: 39999, reserved: [], enabled: true },
};
export const emptyMonitoring = { summary: makeSummary(), snapshots: [] };

/** A stand-in shell for a whole page: what a window's first refresh asks, answered. */
export function pageShell(
  label: unknown,
  answers: { config?: unknown; monitoring?: unknown } = {},
): FakeShell {
  return createFakeShell({
    label,
    commands: {
      get_config: () => answers.config ?? emptyConfig,
      get_monitoring_state: () => answers.monitoring ?? emptyMonitoring,
      "plugin:window|set_background_color": () => null,
    },
  });
}

/** Gives each test a fresh root and stops the page it started, so no page outlives its test. */
export function stopsStartedPages(): { page: StartedPage | undefined } {
  const started: { page: StartedPage | undefined } = { page: undefined };
  beforeEach(() => {
    document.body.innerHTML = '<div id="root"></div>';
  });
  afterEach(() => {
    act(() => started.page?.stop());
    started.page = undefined;
  });
  return started;
}
