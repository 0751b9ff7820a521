import { beforeEach, describe, expect, it } from "vitest";
import { backendBridge, type BackendBridge } from "../src/api/backendBridge";
import { createFakeShell, type FakeShell } from "../src/shell/fakeShell";

const config = { apps: [], cursor: {}, ui: {}, portRegistry: {} };
const registry = { min: 30000, max: 39999, reserved: [30001], enabled: true };
const app = { id: "a1", name: "web" };
const params = { name: "web", subfolder: "/p/web", devCommand: "npm run dev" };
const settings = { cliPath: "agent", apiKey: null, autoBuildOnStop: true, autoFixOnBuildFail: false, httpPort: 19420 };

type Row = [operation: keyof BackendBridge, params: unknown[], command: string, args: Record<string, unknown>];

// Every command the page can reach, with the keys the backend decodes. Written out by hand so a
// slip in the bridge's table cannot hide behind a copy of it.
const ROWS: Row[] = [
  ["getConfig", [], "get_config", {}],
  ["saveConfig", [config], "save_launcher_config", { config }],
  [
    "savePopoverPanelSizes",
    [420, 360, 640, true, "a1", "dev"],
    "save_popover_panel_sizes",
    { mainPanelWidth: 420, logPanelWidth: 360, height: 640, logPanelOpen: true, logPanelAppId: "a1", logPanelTab: "dev" },
  ],
  ["saveSectionOrder", [["group:g", "app:a1"]], "save_section_order", { sectionOrder: ["group:g", "app:a1"] }],
  ["saveGroupUiState", [["g1"], ["g2"]], "save_group_ui_state", { collapsedGroupIds: ["g1"], expandedSubsGroupIds: ["g2"] }],
  ["saveViewMode", ["icons"], "save_view_mode", { viewMode: "icons" }],
  ["saveShowGroup", [false], "save_show_group", { showGroup: false }],
  ["savePortRegistry", [registry], "save_port_registry", { registry }],
  ["savePortAllocationEnabled", [false], "save_port_allocation_enabled", { enabled: false }],
  ["setAppAutoPort", ["a1", true], "set_app_auto_port", { appId: "a1", enabled: true }],
  ["reassignAppPort", ["a1", 30005], "reassign_app_port", { appId: "a1", port: 30005 }],
  ["reassignAppPort", ["a1", null], "reassign_app_port", { appId: "a1", port: null }],
  ["autoAssignPort", ["a1"], "auto_assign_port", { appId: "a1" }],
  ["allocateAllPorts", [true], "allocate_all_ports", { forceAll: true }],
  ["previewAllocateAll", [false], "preview_allocate_all", { forceAll: false }],
  [
    "inspectProjectPort",
    ["/p/web", "vite", "node server.js"],
    "inspect_project_port",
    { projectPath: "/p/web", devCommand: "vite", startCommand: "node server.js" },
  ],
  ["inspectAppPorts", [], "inspect_app_ports", {}],
  ["addApp", ["web", "/p/web"], "add_app", { name: "web", subfolder: "/p/web" }],
  ["createApp", [params], "create_app", { params }],
  ["updateApp", [app], "update_app", { app }],
  ["setAppAutostart", ["a1", "prod", true], "set_app_autostart", { appId: "a1", mode: "prod", enabled: true }],
  ["removeApp", ["a1"], "remove_app", { appId: "a1" }],
  ["removeApps", [["a1", "a2"]], "remove_apps", { appIds: ["a1", "a2"] }],
  ["reorderApps", [["a2", "a1"]], "reorder_apps", { appIds: ["a2", "a1"] }],
  ["cloneGitRepo", ["https://x/r.git", "/p/r"], "clone_git_repo", { url: "https://x/r.git", targetDir: "/p/r" }],
  ["gitRepoName", ["https://x/r.git"], "git_repo_name", { url: "https://x/r.git" }],
  ["detectScripts", ["/p/web"], "detect_scripts", { projectPath: "/p/web" }],
  ["listScriptRecommendations", ["/p/web"], "list_script_recommendations_cmd", { projectPath: "/p/web" }],
  ["detectProjectIcon", ["/p/web"], "detect_project_icon_cmd", { projectPath: "/p/web" }],
  ["scanProjects", ["/p"], "scan_projects", { folderPath: "/p" }],
  ["scanFolderProjects", ["/p"], "scan_folder_projects", { folderPath: "/p" }],
  ["getProjectCacheSize", ["a1", "dev"], "get_project_cache_size", { appId: "a1", mode: "dev" }],
  ["getProjectCacheEntries", ["a1", "prod"], "get_project_cache_entries", { appId: "a1", mode: "prod" }],
  ["getProjectCachePaths", ["a1", "dev"], "get_project_cache_paths", { appId: "a1", mode: "dev" }],
  ["clearProjectCache", ["a1", "dev", [".next"]], "clear_project_cache", { appId: "a1", mode: "dev", relPaths: [".next"] }],
  ["clearProjectCache", ["a1", "prod"], "clear_project_cache", { appId: "a1", mode: "prod", relPaths: null }],
  ["processStart", ["a1", "dev"], "process_start", { appId: "a1", mode: "dev" }],
  ["processStop", ["a1", "prod"], "process_stop", { appId: "a1", mode: "prod" }],
  ["processRestart", ["a1", "dev"], "process_restart", { appId: "a1", mode: "dev" }],
  ["processBuild", ["a1"], "process_build", { appId: "a1" }],
  ["processRunCustom", ["a1", "c1"], "process_run_custom", { appId: "a1", customId: "c1", command: null }],
  ["processRunCustom", ["a1", "c1", "git pull"], "process_run_custom", { appId: "a1", customId: "c1", command: "git pull" }],
  ["processStopCustom", ["a1", "c1"], "process_stop_custom", { appId: "a1", customId: "c1" }],
  ["getSnapshots", [], "get_process_snapshots", {}],
  ["getSummary", [], "get_system_summary", {}],
  ["getMonitoringState", [], "get_monitoring_state", {}],
  ["getLogs", ["a1", "build"], "get_logs", { appId: "a1", mode: "build" }],
  ["clearLogs", ["a1", "custom:c1"], "clear_logs", { appId: "a1", mode: "custom:c1" }],
  ["copyLogsReport", ["a1", "dev"], "copy_logs_report", { appId: "a1", mode: "dev" }],
  ["openTerminal", ["a1"], "open_terminal", { appId: "a1" }],
  ["installHooks", ["a1"], "install_hooks", { appId: "a1" }],
  ["getCursorSettings", [], "get_cursor_settings", {}],
  ["detectCursorCliPath", [], "detect_cursor_cli", {}],
  ["updateCursorSettings", [settings], "update_cursor_settings", { settings }],
  ["listCursorEvents", [], "list_cursor_events", {}],
  ["isCursorRunning", [], "is_cursor_running", {}],
  ["cursorFixError", ["a1", "prod"], "cursor_fix_error", { appId: "a1", mode: "prod" }],
  ["cursorAgentPrompt", ["a1", "fix the tests"], "cursor_agent_prompt", { appId: "a1", prompt: "fix the tests" }],
  ["ensurePopoverOnScreen", [], "ensure_popover_on_screen", {}],
  ["showLogWindow", ["a1", "dev"], "show_log_window", { appId: "a1", mode: "dev" }],
  ["showSettingsWindow", ["a1"], "show_settings_window", { appId: "a1" }],
  ["showSettingsWindow", [], "show_settings_window", { appId: null }],
  ["showPortsWindow", [], "show_ports_window", {}],
  ["hidePopover", [], "hide_popover", {}],
];

describe("backendBridge", () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = createFakeShell({ label: "popover" });
    window.__ORVEL__ = shell;
  });

  it.each(ROWS)("%s(%j) invokes %s with %j", async (operation, given, command, args) => {
    shell.handle(command, (sent) => ({ echoed: sent }));
    const call = backendBridge[operation] as (...params: unknown[]) => Promise<unknown>;
    await expect(call(...given)).resolves.toEqual({ echoed: args });
    expect(shell.calls).toEqual([{ cmd: command, args }]);
  });

  it("offers one operation for every command but show_popover, and nothing else", () => {
    const operations = new Set(ROWS.map(([operation]) => operation));
    expect(operations.size).toBe(60);
    expect(new Set(Object.keys(backendBridge))).toEqual(operations);
    const commands = new Set(ROWS.map(([, , command]) => command));
    expect(commands.size).toBe(60);
    expect(commands.has("show_popover")).toBe(false);
  });

  it("passes the backend's error text to the caller as the plain string", async () => {
    shell.handle("process_start", () => {
      throw new Error("App not found");
    });
    await expect(backendBridge.processStart("nope", "dev")).rejects.toBe("App not found");
    await expect(backendBridge.getConfig()).rejects.toBe("Command get_config not found");
  });
});
