// One operation per backend command: positional parameters go out under the command's argument
// keys. The table below is the whole mapping; the operations are generated from it.

import { invoke } from "../shell/shell";
import type {
  AppEntry,
  CacheDirEntry,
  CreateAppParams,
  CursorAgentEvent,
  CursorSettings,
  LauncherConfig,
  LogLine,
  MonitoringState,
  PortAllocationTarget,
  PortControlInfo,
  PortRegistry,
  ProcessSnapshot,
  ProcessStatus,
  ProjectCandidate,
  ProjectScripts,
  ScriptRecommendation,
  SystemSummary,
} from "./types";

export interface BackendBridge {
  // Configuration and layout
  getConfig(): Promise<LauncherConfig>;
  saveConfig(config: LauncherConfig): Promise<null>;
  savePopoverPanelSizes(
    mainPanelWidth: number,
    logPanelWidth: number,
    height: number,
    logPanelOpen: boolean,
    logPanelAppId?: string | null,
    logPanelTab?: string | null,
  ): Promise<null>;
  saveSectionOrder(sectionOrder: string[]): Promise<LauncherConfig>;
  saveGroupUiState(collapsedGroupIds: string[], expandedSubsGroupIds: string[]): Promise<LauncherConfig>;
  saveViewMode(viewMode: string): Promise<LauncherConfig>;
  saveShowGroup(showGroup: boolean): Promise<LauncherConfig>;
  // Ports
  savePortRegistry(registry: PortRegistry): Promise<LauncherConfig>;
  savePortAllocationEnabled(enabled: boolean): Promise<LauncherConfig>;
  setAppAutoPort(appId: string, enabled: boolean): Promise<LauncherConfig>;
  reassignAppPort(appId: string, port: number | null): Promise<LauncherConfig>;
  autoAssignPort(appId: string): Promise<LauncherConfig>;
  allocateAllPorts(forceAll: boolean): Promise<LauncherConfig>;
  previewAllocateAll(forceAll: boolean): Promise<PortAllocationTarget[]>;
  inspectProjectPort(projectPath: string, devCommand: string, startCommand: string): Promise<PortControlInfo>;
  inspectAppPorts(): Promise<Record<string, PortControlInfo>>;
  // Apps
  addApp(name: string, subfolder: string): Promise<LauncherConfig>;
  createApp(params: CreateAppParams): Promise<LauncherConfig>;
  updateApp(app: AppEntry): Promise<LauncherConfig>;
  setAppAutostart(appId: string, mode: string, enabled: boolean): Promise<LauncherConfig>;
  removeApp(appId: string): Promise<LauncherConfig>;
  removeApps(appIds: string[]): Promise<LauncherConfig>;
  reorderApps(appIds: string[]): Promise<LauncherConfig>;
  // Project inspection and caches
  cloneGitRepo(url: string, targetDir: string): Promise<null>;
  gitRepoName(url: string): Promise<string>;
  detectScripts(projectPath: string): Promise<ProjectScripts>;
  listScriptRecommendations(projectPath: string): Promise<ScriptRecommendation[]>;
  detectProjectIcon(projectPath: string): Promise<string | null>;
  scanProjects(folderPath: string): Promise<ProjectCandidate[]>;
  scanFolderProjects(folderPath: string): Promise<ProjectCandidate[]>;
  getProjectCacheSize(appId: string, mode: string): Promise<number | null>;
  getProjectCacheEntries(appId: string, mode: string): Promise<CacheDirEntry[]>;
  getProjectCachePaths(appId: string, mode: string): Promise<string[]>;
  clearProjectCache(appId: string, mode: string, relPaths?: string[] | null): Promise<null>;
  // Processes and monitoring
  processStart(appId: string, mode: string): Promise<ProcessStatus>;
  processStop(appId: string, mode: string): Promise<null>;
  processRestart(appId: string, mode: string): Promise<ProcessStatus>;
  processBuild(appId: string): Promise<null>;
  processRunCustom(appId: string, customId: string, command?: string | null): Promise<null>;
  processStopCustom(appId: string, customId: string): Promise<null>;
  getSnapshots(): Promise<ProcessSnapshot[]>;
  getSummary(): Promise<SystemSummary>;
  getMonitoringState(): Promise<MonitoringState>;
  getLogs(appId: string, mode: string): Promise<LogLine[]>;
  clearLogs(appId: string, mode: string): Promise<null>;
  copyLogsReport(appId: string, mode: string): Promise<string>;
  openTerminal(appId: string): Promise<null>;
  // Editor
  installHooks(appId: string): Promise<null>;
  getCursorSettings(): Promise<CursorSettings>;
  detectCursorCliPath(): Promise<string | null>;
  updateCursorSettings(settings: CursorSettings): Promise<null>;
  listCursorEvents(): Promise<CursorAgentEvent[]>;
  isCursorRunning(): Promise<boolean>;
  cursorFixError(appId: string, mode: string): Promise<null>;
  cursorAgentPrompt(appId: string, prompt: string): Promise<string>;
  // Windows
  ensurePopoverOnScreen(): Promise<null>;
  showLogWindow(appId: string, mode: string): Promise<null>;
  showSettingsWindow(appId?: string | null): Promise<null>;
  showPortsWindow(): Promise<null>;
  hidePopover(): Promise<null>;
}

/** Argument keys in parameter order; a key ending in "?" is sent as null when not given. */
type Operation = readonly [command: string, ...keys: string[]];

const OPERATIONS: { readonly [Name in keyof BackendBridge]: Operation } = {
  getConfig: ["get_config"],
  saveConfig: ["save_launcher_config", "config"],
  savePopoverPanelSizes: [
    "save_popover_panel_sizes",
    "mainPanelWidth",
    "logPanelWidth",
    "height",
    "logPanelOpen",
    "logPanelAppId?",
    "logPanelTab?",
  ],
  saveSectionOrder: ["save_section_order", "sectionOrder"],
  saveGroupUiState: ["save_group_ui_state", "collapsedGroupIds", "expandedSubsGroupIds"],
  saveViewMode: ["save_view_mode", "viewMode"],
  saveShowGroup: ["save_show_group", "showGroup"],

  savePortRegistry: ["save_port_registry", "registry"],
  savePortAllocationEnabled: ["save_port_allocation_enabled", "enabled"],
  setAppAutoPort: ["set_app_auto_port", "appId", "enabled"],
  reassignAppPort: ["reassign_app_port", "appId", "port"],
  autoAssignPort: ["auto_assign_port", "appId"],
  allocateAllPorts: ["allocate_all_ports", "forceAll"],
  previewAllocateAll: ["preview_allocate_all", "forceAll"],
  inspectProjectPort: ["inspect_project_port", "projectPath", "devCommand", "startCommand"],
  inspectAppPorts: ["inspect_app_ports"],

  addApp: ["add_app", "name", "subfolder"],
  createApp: ["create_app", "params"],
  updateApp: ["update_app", "app"],
  setAppAutostart: ["set_app_autostart", "appId", "mode", "enabled"],
  removeApp: ["remove_app", "appId"],
  removeApps: ["remove_apps", "appIds"],
  reorderApps: ["reorder_apps", "appIds"],

  cloneGitRepo: ["clone_git_repo", "url", "targetDir"],
  gitRepoName: ["git_repo_name", "url"],
  detectScripts: ["detect_scripts", "projectPath"],
  listScriptRecommendations: ["list_script_recommendations_cmd", "projectPath"],
  detectProjectIcon: ["detect_project_icon_cmd", "projectPath"],
  scanProjects: ["scan_projects", "folderPath"],
  scanFolderProjects: ["scan_folder_projects", "folderPath"],
  getProjectCacheSize: ["get_project_cache_size", "appId", "mode"],
  getProjectCacheEntries: ["get_project_cache_entries", "appId", "mode"],
  getProjectCachePaths: ["get_project_cache_paths", "appId", "mode"],
  clearProjectCache: ["clear_project_cache", "appId", "mode", "relPaths?"],

  processStart: ["process_start", "appId", "mode"],
  processStop: ["process_stop", "appId", "mode"],
  processRestart: ["process_restart", "appId", "mode"],
  processBuild: ["process_build", "appId"],
  processRunCustom: ["process_run_custom", "appId", "customId", "command?"],
  processStopCustom: ["process_stop_custom", "appId", "customId"],
  getSnapshots: ["get_process_snapshots"],
  getSummary: ["get_system_summary"],
  getMonitoringState: ["get_monitoring_state"],
  getLogs: ["get_logs", "appId", "mode"],
  clearLogs: ["clear_logs", "appId", "mode"],
  copyLogsReport: ["copy_logs_report", "appId", "mode"],
  openTerminal: ["open_terminal", "appId"],

  installHooks: ["install_hooks", "appId"],
  getCursorSettings: ["get_cursor_settings"],
  detectCursorCliPath: ["detect_cursor_cli"],
  updateCursorSettings: ["update_cursor_settings", "settings"],
  listCursorEvents: ["list_cursor_events"],
  isCursorRunning: ["is_cursor_running"],
  cursorFixError: ["cursor_fix_error", "appId", "mode"],
  cursorAgentPrompt: ["cursor_agent_prompt", "appId", "prompt"],

  ensurePopoverOnScreen: ["ensure_popover_on_screen"],
  showLogWindow: ["show_log_window", "appId", "mode"],
  showSettingsWindow: ["show_settings_window", "appId?"],
  showPortsWindow: ["show_ports_window"],
  hidePopover: ["hide_popover"],
};

function argumentsFor(keys: readonly string[], params: readonly unknown[]): Record<string, unknown> {
  const args: Record<string, unknown> = {};
  keys.forEach((entry, index) => {
    const optional = entry.endsWith("?");
    const key = optional ? entry.slice(0, -1) : entry;
    const value = params[index];
    if (value !== undefined) args[key] = value;
    else if (optional) args[key] = null;
  });
  return args;
}

function buildBridge(): BackendBridge {
  const bridge: Record<string, (...params: unknown[]) => Promise<unknown>> = {};
  for (const [name, [command, ...keys]] of Object.entries(OPERATIONS)) {
    bridge[name] = (...params) => invoke(command, argumentsFor(keys, params));
  }
  return bridge as unknown as BackendBridge;
}

export const backendBridge: BackendBridge = Object.freeze(buildBridge());

/** The process and build events a log view reloads or marks its lines on. */
const LOG_VIEW_EVENTS = [
  "log-line",
  "process-started",
  "process-start-failed",
  "process-exited",
  "build-started",
  "build-finished",
  "custom-command-started",
  "custom-command-finished",
] as const;

/**
 * The backend events each view listens to. The page names them to the shell once its listeners
 * are set up, and the shell sends a view nothing else (a settings window is never handed the log
 * lines of a flood); a name a view listens to beyond these still reaches it from then on.
 */
export const VIEW_EVENTS: Readonly<Record<"popover" | "log" | "settings" | "ports", readonly string[]>> = {
  popover: [
    ...LOG_VIEW_EVENTS,
    "cache-size-updated",
    "cache-clear-started",
    "cache-clear-progress",
    "cache-clear-finished",
    "cache-clear-failed",
  ],
  log: [...LOG_VIEW_EVENTS, "open-log"],
  settings: ["open-settings"],
  ports: ["open-ports"],
};

/** The events of the view a window label shows (an unknown or unreadable label shows the popover). */
export function viewEvents(label: string | null): readonly string[] {
  return label === "log" || label === "settings" || label === "ports" ? VIEW_EVENTS[label] : VIEW_EVENTS.popover;
}
