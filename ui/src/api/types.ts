// Records exchanged with the backend, with the backend's camelCase keys.

export type Mode = "dev" | "prod";

export interface CustomCommand {
  id: string;
  label: string;
  command: string;
}

export interface AppEntry {
  id: string;
  name: string;
  subfolder: string;
  icon: string | null;
  port: number | null;
  autoPort: boolean;
  devCommand: string;
  buildCommand: string;
  startCommand: string;
  devEnabled: boolean;
  buildEnabled: boolean;
  startEnabled: boolean;
  cursorProjectPath: string | null;
  groupId: string | null;
  groupLabel: string | null;
  packagePath: string | null;
  autoStartDev: boolean;
  autoStartProd: boolean;
  sessionRunningDev: boolean;
  sessionRunningProd: boolean;
  preferredMode: Mode | null;
  customCommands: CustomCommand[];
}

export interface CursorSettings {
  cliPath: string;
  apiKey: string | null;
  /** Only in answers: whether a key is kept in the credential store. */
  apiKeySet?: boolean;
  autoBuildOnStop: boolean;
  autoFixOnBuildFail: boolean;
  httpPort: number;
  /** Only in the editor settings' answer: why the keyring cannot keep secrets now, else null. */
  keyringError?: string | null;
}

export interface UiSettings {
  mainPanelWidth?: number | null;
  logPanelWidth?: number | null;
  windowHeight?: number | null;
  windowX?: number | null;
  windowY?: number | null;
  logPanelOpen?: boolean | null;
  logPanelAppId?: string | null;
  logPanelTab?: string | null;
  sectionOrder?: string[] | null;
  collapsedGroupIds?: string[] | null;
  expandedSubsGroupIds?: string[] | null;
  viewMode?: string | null;
  showGroup?: boolean | null;
}

export interface PortRegistry {
  min: number;
  max: number;
  reserved: number[];
  enabled: boolean;
}

export interface LauncherConfig {
  apps: AppEntry[];
  cursor: CursorSettings;
  ui: UiSettings;
  portRegistry: PortRegistry;
}

export interface CreateAppParams {
  name: string;
  subfolder: string;
  devCommand: string;
  buildCommand: string;
  startCommand: string;
  devEnabled?: boolean;
  buildEnabled?: boolean;
  startEnabled?: boolean;
  port?: number | null;
  autoPort?: boolean;
  icon?: string | null;
  cursorProjectPath?: string | null;
  groupId?: string | null;
  groupLabel?: string | null;
  packagePath?: string | null;
}

export type PortAllocationReason = "forced" | "out-of-range" | "conflict" | "reserved" | "missing";

export interface PortAllocationTarget {
  appId: string;
  appName: string;
  groupLabel: string | null;
  currentPort: number | null;
  reason: PortAllocationReason;
}

export interface ProjectScripts {
  dev: string[];
  build: string[];
  start: string[];
}

export interface ScriptRecommendation {
  key: string;
  command: string;
}

export interface ProjectCandidate {
  id: string;
  name: string;
  relativePath: string;
  absolutePath: string;
  manifest: string;
  scripts: ProjectScripts;
  icon: string | null;
}

export interface PortControlInfo {
  canApply: boolean;
  nativePort: number | null;
  reason: string | null;
}

export interface CacheDirEntry {
  relPath: string;
  path: string;
  bytes: number;
}

export type RunStatus = "starting" | "running" | "stopped";

export interface ProcessStatus {
  appId: string;
  mode: string;
  status: RunStatus;
  pid: number | null;
  hasError: boolean;
  lastExitCode: number | null;
}

export interface ProcessStats {
  cpuPercent: number;
  memoryBytes: number;
  portOpen: boolean;
}

export interface ProcessSnapshot {
  appId: string;
  mode: Mode;
  status: RunStatus;
  pid: number | null;
  port: number | null;
  stats: ProcessStats;
  hasError: boolean;
  lastExitCode: number | null;
}

export interface ResourceWarning {
  kind: "cpu" | "memory" | "both";
  message: string;
  cpuPercent: number;
  memoryBytes: number;
  appId?: string;
  appName?: string;
  mode?: string;
}

export interface SystemSummary {
  runningCount: number;
  totalApps: number;
  totalCpuPercent: number;
  totalMemoryBytes: number;
  totalCacheBytes: number;
  cacheSizeReady: boolean;
  appCacheBytes: Record<string, number>;
  buildingAppIds: string[];
  appErrors: Record<string, string[]>;
  resourceWarning?: ResourceWarning;
}

export interface MonitoringState {
  summary: SystemSummary;
  snapshots: ProcessSnapshot[];
}

export type LogStream = "stdout" | "stderr" | "system";

export interface LogLine {
  id: number;
  stream: LogStream;
  text: string;
  timestamp: string;
}

/**
 * The "log-line" event: one line as the store took it. `id` is the stored line's id (the same as
 * `LogLine.id` from `get_logs`); hosts before it was added send no `id`.
 */
export interface LogLineEvent {
  appId: string;
  mode: string;
  stream: LogStream;
  text: string;
  id?: number;
}

export interface CursorAgentEvent {
  id: string;
  timestamp: string;
  kind: string;
  message: string;
  appId: string | null;
  status: "running" | "success" | "error" | "received";
}
