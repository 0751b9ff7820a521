// Backend records for the browser flows (and the page-side tests), and a small stateful backend
// the stand-in answers from.

import type { AppEntry, LauncherConfig, ProcessSnapshot, SystemSummary, UiSettings } from "../src/api/types";
import type { StandInShell } from "./harness";

export function makeApp(id: string, overrides: Partial<AppEntry> = {}): AppEntry {
  return {
    id,
    name: id,
    subfolder: `/home/dev/${id}`,
    icon: "lucide:Rocket",
    port: null,
    autoPort: false,
    devCommand: "npm run dev",
    buildCommand: "npm run build",
    startCommand: "npm start",
    devEnabled: true,
    buildEnabled: true,
    startEnabled: true,
    cursorProjectPath: null,
    groupId: null,
    groupLabel: null,
    packagePath: null,
    autoStartDev: false,
    autoStartProd: false,
    sessionRunningDev: false,
    sessionRunningProd: false,
    preferredMode: null,
    customCommands: [],
    ...overrides,
  };
}

export function makeConfig(apps: AppEntry[], ui: UiSettings = {}): LauncherConfig {
  return {
    apps,
    cursor: { cliPath: "agent", apiKey: null, apiKeySet: false, autoBuildOnStop: true, autoFixOnBuildFail: true, httpPort: 19420 },
    ui,
    portRegistry: { min: 3000, max: 3999, reserved: [], enabled: false },
  };
}

export function makeSummary(overrides: Partial<SystemSummary> = {}): SystemSummary {
  return {
    runningCount: 0,
    totalApps: 0,
    totalCpuPercent: 0,
    totalMemoryBytes: 0,
    totalCacheBytes: 0,
    cacheSizeReady: true,
    appCacheBytes: {},
    buildingAppIds: [],
    appErrors: {},
    ...overrides,
  };
}

export function snapshot(appId: string, mode: "dev" | "prod", overrides: Partial<ProcessSnapshot> = {}): ProcessSnapshot {
  return {
    appId,
    mode,
    status: "running",
    pid: 4242,
    port: null,
    stats: { cpuPercent: 0, memoryBytes: 0, portOpen: false },
    hasError: false,
    lastExitCode: null,
    ...overrides,
  };
}

/** A group of apps sharing one package root, as a monorepo import makes them. */
export function groupApps(root: string, names: string[], label = root.split("/").pop()!): AppEntry[] {
  return names.map((name) =>
    makeApp(`${label}-${name}`, {
      name,
      subfolder: `${root}/packages/${name}`,
      groupId: root,
      groupLabel: label,
      packagePath: `packages/${name}`,
    }),
  );
}

export interface FakeBackend {
  config: LauncherConfig;
  summary: SystemSummary;
  snapshots: ProcessSnapshot[];
}

/** Answers the refresh and layout commands from `state`; flows add or replace the rest. */
export function installBackend(shell: StandInShell, state: FakeBackend): FakeBackend {
  const ui = (change: UiSettings) => {
    state.config = { ...state.config, ui: { ...state.config.ui, ...change } };
    return state.config;
  };
  shell
    .handle("get_config", () => state.config)
    .handle("get_monitoring_state", () => ({ summary: state.summary, snapshots: state.snapshots }))
    .handle("save_popover_panel_sizes", () => null)
    .handle("ensure_popover_on_screen", () => null)
    .handle("hide_popover", () => null)
    .handle("save_view_mode", ({ viewMode }) => ui({ viewMode: viewMode as string }))
    .handle("save_show_group", ({ showGroup }) => ui({ showGroup: showGroup as boolean }))
    .handle("save_section_order", ({ sectionOrder }) => ui({ sectionOrder: sectionOrder as string[] }))
    .handle("save_group_ui_state", ({ collapsedGroupIds, expandedSubsGroupIds }) =>
      ui({ collapsedGroupIds: collapsedGroupIds as string[], expandedSubsGroupIds: expandedSubsGroupIds as string[] }),
    )
    .handle("update_app", ({ app }) => {
      const next = app as AppEntry;
      state.config = { ...state.config, apps: state.config.apps.map((a) => (a.id === next.id ? next : a)) };
      return state.config;
    })
    .handle("reorder_apps", ({ appIds }) => {
      const ids = appIds as string[];
      state.config = { ...state.config, apps: ids.map((id) => state.config.apps.find((a) => a.id === id)!).filter(Boolean) };
      return state.config;
    });
  return state;
}
