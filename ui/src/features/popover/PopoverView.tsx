import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { saveAppChanges } from "../../api/appChanges";
import { backendBridge } from "../../api/backendBridge";
import type { AppEntry, LauncherConfig, Mode, ProcessSnapshot, UiSettings } from "../../api/types";
import { usePopoverBackend } from "../../lib/usePopoverBackend";
import { sameData } from "../../lib/sameData";
import { errorText } from "../../shell/shell";
import { UpdateStrip } from "../../update/UpdateStrip";
import { AppListView } from "../apps/AppListView";
import { IconGridView } from "../apps/IconGridView";
import type { ListActions, ListState } from "../apps/listContext";
import {
  buildSections,
  emptyText,
  filterAndSort,
  groupTargets,
  indexSnapshots,
  isFlat,
  moveToGroupFields,
  orderSections,
  type Metric,
  type Section,
  type SnapshotIndex,
} from "../apps/listModel";
import { removeAppsConfirmed } from "../apps/removal";
import { SnapshotStore, SnapshotStoreContext } from "../apps/snapshotStore";
import { ClearCacheProvider } from "../resources/ClearCacheProvider";
import { PanelResizer } from "./PanelResizer";
import { PopoverHeader, SearchRow } from "./PopoverHeader";
import {
  AddAppWizardSlot,
  AppActionsMenuSlot,
  BulkImportSlot,
  LogPanelSlot,
  ProgressStripSlot,
  ResourceStripSlot,
  SetupCursorSlot,
  type ActionsMenuRequest,
  type BulkImportTarget,
  type LogPanelState,
} from "./slots";
import { usePanelGeometry } from "./usePanelGeometry";
import { addFreeCommandTab, followStart, refuseCustomTab, restorePanel, selectRow } from "../logs/logModel";
import { subscribePanelEvents } from "../logs/panelEvents";

/** The snapshots per app; an app whose snapshots did not change keeps the same array. */
function useStableSnapshotIndex(snapshots: ProcessSnapshot[]): SnapshotIndex {
  const previous = useRef<SnapshotIndex>(new Map());
  return useMemo(() => {
    const fresh = indexSnapshots(snapshots);
    const index: SnapshotIndex = new Map();
    for (const [appId, list] of fresh) {
      const old = previous.current.get(appId);
      index.set(appId, old && sameData(old, list) ? old : list);
    }
    previous.current = index;
    return index;
  }, [snapshots]);
}

// The strip reads only its own context; the popover's renders need not reach it.
const MemoUpdateStrip = memo(UpdateStrip);

const toggled = (set: ReadonlySet<string>, id: string) => {
  const next = new Set(set);
  if (next.has(id)) next.delete(id);
  else next.add(id);
  return next;
};

interface SearchableListProps {
  apps: AppEntry[];
  allSections: Section[];
  sectionOrder: string[] | null | undefined;
  viewMode: "list" | "icons";
  showGroup: boolean;
  metric: Metric | null;
  /** What a metric's sort reads; null without a metric. */
  metricInputs: { snapIndex: SnapshotIndex; cacheBytes: Record<string, number> } | null;
  collapsed: ReadonlySet<string>;
  expanded: ReadonlySet<string>;
  onToggleCollapsed(id: string): void;
  onToggleExpanded(id: string): void;
  onSaveSectionOrder(order: string[]): void;
  onSaveAppOrder(ids: string[]): void;
  list: ListState;
  actions: ListActions;
  scrollElement: HTMLElement | null;
  windowHeight: number;
  onAddApp(): void;
}

/**
 * The search field and what it filters. The text lives here, so a key renders the field and the
 * list and nothing else of the popover.
 */
const SearchableList = memo(function SearchableList({
  apps,
  allSections,
  sectionOrder,
  viewMode,
  showGroup,
  metric,
  metricInputs,
  collapsed,
  expanded,
  onToggleCollapsed,
  onToggleExpanded,
  onSaveSectionOrder,
  onSaveAppOrder,
  list,
  actions,
  scrollElement,
  windowHeight,
  onAddApp,
}: SearchableListProps) {
  // The rows are filtered in the same render as the key's field: a deferred copy of the text
  // painted the field first and the rows only in a later, interruptible render, two to three
  // frames after the key.
  const [search, setSearch] = useState("");
  const filtered = useMemo(
    () => filterAndSort(apps, search, metric, metricInputs?.snapIndex ?? new Map(), { appCacheBytes: metricInputs?.cacheBytes ?? {} }),
    [apps, search, metric, metricInputs],
  );
  const canReorder = metric == null && search.trim() === "";
  const noApps = apps.length === 0;
  return (
    <>
      <SearchRow search={search} onSearch={setSearch} noApps={noApps} onAddApp={onAddApp} />
      {noApps ? (
        <div className="flex flex-col items-center gap-2 py-10 text-sm text-text-muted">
          <span>No apps registered</span>
          <button type="button" onClick={onAddApp} className="text-accent hover:underline">
            Add your first app
          </button>
        </div>
      ) : filtered.length === 0 ? (
        <div className="py-10 text-center text-sm text-text-muted">{emptyText(search, metric)}</div>
      ) : viewMode === "icons" ? (
        <IconGridView apps={filtered} allApps={apps} list={list} canReorder={canReorder} actions={actions} onSaveAppOrder={onSaveAppOrder} />
      ) : (
        <AppListView
          apps={filtered}
          allSections={allSections}
          flat={isFlat(metric, showGroup)}
          sectionOrder={sectionOrder}
          collapsed={collapsed}
          expanded={expanded}
          onToggleCollapsed={onToggleCollapsed}
          onToggleExpanded={onToggleExpanded}
          onSaveOrder={onSaveSectionOrder}
          list={list}
          canReorder={canReorder}
          actions={actions}
          scrollElement={scrollElement}
          windowHeight={windowHeight}
        />
      )}
    </>
  );
});

export function PopoverView({ onFirstState }: { onFirstState?: () => void } = {}) {
  const [ready, setReady] = useState(false);
  const [logPanel, setLogPanel] = useState<LogPanelState | null>(null);
  const geometryRef = useRef<ReturnType<typeof usePanelGeometry> | null>(null);
  const onFirstStateRef = useRef(onFirstState);
  onFirstStateRef.current = onFirstState;
  const onFirstUi = useCallback((ui: UiSettings, first: LauncherConfig) => {
    const panel = restorePanel(ui, first.apps);
    geometryRef.current?.takeFirstUi(ui, panel != null);
    setLogPanel(panel);
    setReady(true);
    onFirstStateRef.current?.();
  }, []);
  const backend = usePopoverBackend(onFirstUi);
  const geometry = usePanelGeometry(logPanel, ready);
  geometryRef.current = geometry;
  const { config, summary, snapshots, refresh, setConfig } = backend;

  const [metric, setMetric] = useState<Metric | null>(null);
  const [wizardOpen, setWizardOpen] = useState(false);
  const [bulkImport, setBulkImport] = useState<{ target: BulkImportTarget | null } | null>(null);
  const [setupCursorOpen, setSetupCursorOpen] = useState(false);
  const [actionsMenu, setActionsMenu] = useState<ActionsMenuRequest | null>(null);
  // The list keeps only the items near this element's view in the document.
  const [scroller, setScroller] = useState<HTMLElement | null>(null);

  const ui = config?.ui ?? {};
  const collapsedKey = JSON.stringify(ui.collapsedGroupIds ?? []);
  const expandedKey = JSON.stringify(ui.expandedSubsGroupIds ?? []);
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(new Set());
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(new Set());
  useEffect(() => setCollapsed(new Set(JSON.parse(collapsedKey) as string[])), [collapsedKey]);
  useEffect(() => setExpanded(new Set(JSON.parse(expandedKey) as string[])), [expandedKey]);

  // Builds and custom commands open the log panel on their own tab.
  useEffect(() => subscribePanelEvents(setLogPanel), []);

  const apps = config?.apps;
  const snapIndex = useStableSnapshotIndex(snapshots);
  const allSections = useMemo(() => orderSections(buildSections(apps ?? []), ui.sectionOrder), [apps, ui.sectionOrder]);
  const buildingKey = JSON.stringify(summary?.buildingAppIds ?? []);
  const buildingIds = useMemo(() => new Set(JSON.parse(buildingKey) as string[]), [buildingKey]);
  const cacheKey = JSON.stringify(summary?.appCacheBytes ?? {});
  const cacheBytes = useMemo(() => JSON.parse(cacheKey) as Record<string, number>, [cacheKey]);
  const cacheReady = summary?.cacheSizeReady ?? false;
  const showGroup = ui.showGroup !== false;

  const configRef = useRef(config);
  configRef.current = config;
  const logPanelRef = useRef(logPanel);
  logPanelRef.current = logPanel;
  const take = useCallback((next: LauncherConfig) => setConfig(next), [setConfig]);
  const keep = useCallback(
    (call: Promise<LauncherConfig>) => {
      call.then(take, (reason: unknown) => void Promise.reject(reason));
    },
    [take],
  );

  const removeApps = useCallback(
    (ids: string[], question: string) => {
      void removeAppsConfirmed(ids, question).then((next) => {
        if (!next) return;
        take(next);
        if (logPanelRef.current && ids.includes(logPanelRef.current.appId)) setLogPanel(null);
        refresh();
      }, (reason: unknown) => void Promise.reject(reason));
    },
    [take, refresh],
  );

  const actions = useMemo<ListActions>(
    () => ({
      onRefresh: refresh,
      onConfig: take,
      onSelect: (app, mode) => setLogPanel((panel) => selectRow(panel, app.id, mode)),
      onModeChange: (app, mode) => {
        setLogPanel((panel) => (panel?.appId === app.id && (panel.tab === "dev" || panel.tab === "prod") ? { ...panel, tab: mode } : panel));
        const current = configRef.current?.apps.find((a) => a.id === app.id) ?? app;
        if (current.preferredMode !== mode) keep(saveAppChanges(app.id, { preferredMode: mode }));
      },
      onAppStarted: (app, mode) => setLogPanel((panel) => followStart(panel, app.id, mode)),
      onDeleteApp: (app) => removeApps([app.id], `Remove "${app.name}" from the launcher? Running processes will be stopped.`),
      onDeleteGroup: (label, groupApps) =>
        removeApps(
          groupApps.map((a) => a.id),
          `Remove all ${groupApps.length} apps in "${label}"? Running processes will be stopped.`,
        ),
      onOpenActions: (app, anchor, fromTile, toggle) =>
        setActionsMenu((open) => (toggle && open?.app.id === app.id ? null : { app, anchor, fromTile })),
      onAddFolderToGroup: (target) => setBulkImport({ target }),
    }),
    [refresh, take, keep, removeApps],
  );

  const moveToGroup = useCallback(
    (app: AppEntry, targetKey: string | null) => {
      const target = targetKey == null ? null : (groupTargets(allSections).find((t) => t.key === targetKey) ?? null);
      saveAppChanges(app.id, moveToGroupFields(app, target))
        .then((next) => {
          take(next);
          refresh();
        })
        .catch((reason: unknown) => void Promise.reject(reason));
    },
    [allSections, take, refresh],
  );

  // Without a metric the filter reads neither snapshots nor cache sizes, so a refresh leaves it be.
  const metricInputs = useMemo(() => (metric == null ? null : { snapIndex, cacheBytes }), [metric, snapIndex, cacheBytes]);
  const list = useMemo<ListState>(
    () => ({ cacheBytes, cacheReady, buildingIds, logPanelAppId: logPanel?.appId ?? null, metric }),
    [cacheBytes, cacheReady, buildingIds, logPanel?.appId, metric],
  );

  const saveSectionOrder = useCallback((order: string[]) => keep(backendBridge.saveSectionOrder(order)), [keep]);
  const saveAppOrder = useCallback((ids: string[]) => keep(backendBridge.reorderApps(ids)), [keep]);
  const [store] = useState(() => new SnapshotStore());
  // Rows rendered in this pass read the new index; the others hear of it once this pass commits.
  store.prime(snapIndex);
  useLayoutEffect(() => store.notify(), [store, snapIndex]);

  // Stable, so that the memoised header, search row, slots and dialogs skip the renders of a
  // refresh or of a key typed in the search field.
  const toggleMetric = useCallback((m: Metric | null) => setMetric((current) => (current === m ? null : m)), []);
  const changeMode = useCallback((app: AppEntry, mode: Mode) => actions.onModeChange(app, mode), [actions]);
  const openWizard = useCallback(() => setWizardOpen(true), []);
  const closeWizard = useCallback(() => setWizardOpen(false), []);
  const openFolderScan = useCallback(() => setBulkImport({ target: null }), []);
  const closeFolderScan = useCallback(() => setBulkImport(null), []);
  const openSetupCursor = useCallback(() => setSetupCursorOpen(true), []);
  const closeSetupCursor = useCallback(() => {
    setSetupCursorOpen(false);
    // "Fix with Cursor" follows whether a key is stored; show a new key's effect at once.
    refresh();
  }, [refresh]);

  const collapsedRef = useRef(collapsed);
  collapsedRef.current = collapsed;
  const expandedRef = useRef(expanded);
  expandedRef.current = expanded;
  const onToggleCollapsed = useCallback(
    (id: string) => {
      const next = toggled(collapsedRef.current, id);
      setCollapsed(next);
      keep(backendBridge.saveGroupUiState([...next], [...expandedRef.current]));
    },
    [keep],
  );
  const onToggleExpanded = useCallback(
    (id: string) => {
      const next = toggled(expandedRef.current, id);
      setExpanded(next);
      keep(backendBridge.saveGroupUiState([...collapsedRef.current], [...next]));
    },
    [keep],
  );

  if (!config || !summary) {
    return <div className="flex h-full items-center justify-center text-sm text-text-muted">Loading…</div>;
  }

  const viewMode = ui.viewMode === "icons" ? "icons" : "list";

  const main = (
    <div className="flex h-full min-w-0 flex-col" style={logPanel ? { width: geometry.sizes.mainWidth, flex: "none" } : { flex: "1 1 auto" }}>
      <PopoverHeader viewMode={viewMode} showGroup={showGroup} keep={keep} onScanFolder={openFolderScan} onSetupCursor={openSetupCursor} />
      <ProgressStripSlot config={config} />
      <div className="flex min-h-0 flex-1 flex-col gap-2 p-3">
        <MemoUpdateStrip />
        <ResourceStripSlot summary={summary} snapshots={snapshots} config={config} metric={metric} onMetricChange={toggleMetric} />
        <div ref={setScroller} className="-mx-1 flex min-h-0 flex-1 flex-col gap-2 overflow-y-auto px-1">
          <SnapshotStoreContext.Provider value={store}>
            <SearchableList
              apps={config.apps}
              allSections={allSections}
              sectionOrder={ui.sectionOrder}
              viewMode={viewMode}
              showGroup={showGroup}
              metric={metric}
              metricInputs={metricInputs}
              collapsed={collapsed}
              expanded={expanded}
              onToggleCollapsed={onToggleCollapsed}
              onToggleExpanded={onToggleExpanded}
              onSaveSectionOrder={saveSectionOrder}
              onSaveAppOrder={saveAppOrder}
              list={list}
              actions={actions}
              scrollElement={scroller}
              windowHeight={geometry.sizes.height}
              onAddApp={openWizard}
            />
          </SnapshotStoreContext.Provider>
        </div>
      </div>
    </div>
  );

  return (
    <ClearCacheProvider onRefresh={refresh}>
    <div className="flex h-full">
      {main}
      {logPanel && (
        <>
          <PanelResizer onDrag={geometry.dragBorder} onDragEnd={geometry.endBorderDrag} />
          <aside aria-label="Log panel" className="flex h-full min-w-0 flex-col" style={{ width: geometry.sizes.logWidth, flex: "none" }}>
            <LogPanelSlot
              state={logPanel}
              config={config}
              summary={summary}
              snapshots={snapshots}
              onStateChange={setLogPanel}
              onModeChange={changeMode}
              onRefresh={refresh}
            />
          </aside>
        </>
      )}
      <AddAppWizardSlot open={wizardOpen} config={config} onClose={closeWizard} onConfig={take} onRefresh={refresh} />
      <BulkImportSlot request={bulkImport} config={config} onClose={closeFolderScan} onConfig={take} onRefresh={refresh} />
      <SetupCursorSlot open={setupCursorOpen} onClose={closeSetupCursor} />
      <AppActionsMenuSlot
        request={actionsMenu}
        config={config}
        summary={summary}
        snapshots={snapshots}
        onClose={() => setActionsMenu(null)}
        onConfig={take}
        onRefresh={refresh}
        onMoveToGroup={moveToGroup}
        onDeleteApp={actions.onDeleteApp}
        onRunCustomCommand={(app, customId) => void backendBridge.processRunCustom(app.id, customId).catch(() => {}).finally(refresh)}
        onShowLog={actions.onSelect}
        onRunCommand={(app, command) => {
          // The tab opens before the backend confirms, so the command's first lines land in it.
          const customId = crypto.randomUUID();
          setLogPanel((panel) => addFreeCommandTab(panel, app.id, customId, command));
          void backendBridge
            .processRunCustom(app.id, customId, command)
            .catch((error: unknown) => setLogPanel((panel) => refuseCustomTab(panel, app.id, customId, errorText(error))))
            .finally(refresh);
        }}
        onAppStarted={actions.onAppStarted}
      />
    </div>
    </ClearCacheProvider>
  );
}
