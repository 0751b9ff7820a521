import { LayoutGrid, List, Plus, Search, X } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { backendBridge } from "../../api/backendBridge";
import type { AppEntry, LauncherConfig, Mode, ProcessSnapshot, UiSettings } from "../../api/types";
import { FILLED } from "../../components/Button";
import { cn } from "../../lib/cn";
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
  type SnapshotIndex,
} from "../apps/listModel";
import { removeAppsConfirmed } from "../apps/removal";
import { SnapshotStore, SnapshotStoreContext } from "../apps/snapshotStore";
import { ClearCacheProvider } from "../resources/ClearCacheProvider";
import logoUrl from "../../../../app/icons/32x32.png";
import { PanelResizer } from "./PanelResizer";
import { PopoverToolbarMenu } from "./PopoverToolbarMenu";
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

const toggled = (set: ReadonlySet<string>, id: string) => {
  const next = new Set(set);
  if (next.has(id)) next.delete(id);
  else next.add(id);
  return next;
};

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

  const [search, setSearch] = useState("");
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
  // Without a metric the filter reads neither snapshots nor cache sizes, so a refresh leaves it be.
  const metricInputs = metric == null ? null : { snapIndex, cacheBytes };
  const filtered = useMemo(
    () => filterAndSort(apps ?? [], search, metric, metricInputs?.snapIndex ?? new Map(), { appCacheBytes: metricInputs?.cacheBytes ?? {} }),
    [apps, search, metric, metricInputs?.snapIndex, metricInputs?.cacheBytes],
  );
  const showGroup = ui.showGroup !== false;
  const canReorder = metric == null && search.trim() === "";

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
        if (current.preferredMode !== mode) keep(backendBridge.updateApp({ ...current, preferredMode: mode }));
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
      backendBridge
        .updateApp({ ...app, ...moveToGroupFields(app, target) })
        .then((next) => {
          take(next);
          refresh();
        })
        .catch((reason: unknown) => void Promise.reject(reason));
    },
    [allSections, take, refresh],
  );

  const list = useMemo<ListState>(
    () => ({ cacheBytes, cacheReady, buildingIds, logPanelAppId: logPanel?.appId ?? null, metric, canReorder }),
    [cacheBytes, cacheReady, buildingIds, logPanel?.appId, metric, canReorder],
  );

  const saveSectionOrder = useCallback((order: string[]) => keep(backendBridge.saveSectionOrder(order)), [keep]);
  const saveAppOrder = useCallback((ids: string[]) => keep(backendBridge.reorderApps(ids)), [keep]);
  const [store] = useState(() => new SnapshotStore());
  // Rows rendered in this pass read the new index; the others hear of it once this pass commits.
  store.prime(snapIndex);
  useLayoutEffect(() => store.notify(), [store, snapIndex]);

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
  const noApps = config.apps.length === 0;

  const main = (
    <div className="flex h-full min-w-0 flex-col" style={logPanel ? { width: geometry.sizes.mainWidth, flex: "none" } : { flex: "1 1 auto" }}>
      <header data-drag-region className="flex h-11 shrink-0 select-none items-center gap-2 border-b border-border px-3">
        <img src={logoUrl} alt="" width={20} height={20} draggable={false} className="size-5 rounded-md" />
        <h1 className="min-w-0 flex-1 truncate text-sm font-semibold">Orvel Launcher</h1>
        <div role="group" aria-label="View mode" className="flex rounded-md bg-surface p-0.5">
          {(
            [
              ["list", "List view", List],
              ["icons", "Icon view", LayoutGrid],
            ] as const
          ).map(([mode, label, Icon]) => (
            <button
              key={mode}
              type="button"
              aria-label={label}
              title={label}
              aria-pressed={viewMode === mode}
              onClick={() => keep(backendBridge.saveViewMode(mode))}
              className={cn("rounded p-1", viewMode === mode ? "bg-surface-strong text-text-primary shadow-sm" : "text-text-muted hover:text-text-primary")}
            >
              <Icon className="size-3.5" aria-hidden />
            </button>
          ))}
        </div>
        <PopoverToolbarMenu
          showGroup={showGroup}
          onScanFolder={() => setBulkImport({ target: null })}
          onToggleShowGroup={() => keep(backendBridge.saveShowGroup(!showGroup))}
          onPortAllocation={() => void backendBridge.showPortsWindow().catch(() => {})}
          onSetupCursor={() => setSetupCursorOpen(true)}
        />
        <button
          type="button"
          aria-label="Close"
          onClick={() => void backendBridge.hidePopover().catch(() => {})}
          className="rounded-md p-1.5 text-text-muted hover:bg-surface hover:text-text-primary"
        >
          <X className="size-4" aria-hidden />
        </button>
      </header>
      <ProgressStripSlot config={config} />
      <div className="flex min-h-0 flex-1 flex-col gap-2 p-3">
        <UpdateStrip />
        <ResourceStripSlot summary={summary} snapshots={snapshots} config={config} metric={metric} onMetricChange={(m) => setMetric((current) => (current === m ? null : m))} />
        <div ref={setScroller} className="-mx-1 flex min-h-0 flex-1 flex-col gap-2 overflow-y-auto px-1">
          <div className="flex items-center gap-2">
            {!noApps && (
              <label className="relative flex min-w-0 flex-1 items-center">
                <Search className="pointer-events-none absolute left-2 size-3.5 text-text-faint" aria-hidden />
                <input
                  type="search"
                  placeholder="Search apps…"
                  spellCheck={false}
                  autoCorrect="off"
                  autoComplete="off"
                  autoCapitalize="off"
                  value={search}
                  onChange={(event) => setSearch(event.target.value)}
                  className="h-8 w-full rounded-lg border border-border bg-surface pl-7 pr-7 text-[13px] outline-none focus:border-accent [&::-webkit-search-cancel-button]:hidden"
                />
                {search !== "" && (
                  <button type="button" aria-label="Clear search" onClick={() => setSearch("")} className="absolute right-1.5 rounded p-0.5 text-text-faint hover:text-text-primary">
                    <X className="size-3.5" aria-hidden />
                  </button>
                )}
              </label>
            )}
            <button
              type="button"
              onClick={() => setWizardOpen(true)}
              className={cn("inline-flex h-8 shrink-0 items-center gap-1 rounded-lg px-3 text-xs font-medium", FILLED.accent, noApps && "ml-auto")}
            >
              <Plus className="size-3.5" aria-hidden />
              Add app
            </button>
          </div>
          {noApps ? (
            <div className="flex flex-col items-center gap-2 py-10 text-sm text-text-muted">
              <span>No apps registered</span>
              <button type="button" onClick={() => setWizardOpen(true)} className="text-accent hover:underline">
                Add your first app
              </button>
            </div>
          ) : filtered.length === 0 ? (
            <div className="py-10 text-center text-sm text-text-muted">{emptyText(search, metric)}</div>
          ) : viewMode === "icons" ? (
            <SnapshotStoreContext.Provider value={store}>
              <IconGridView apps={filtered} allApps={config.apps} list={list} actions={actions} onSaveAppOrder={saveAppOrder} />
            </SnapshotStoreContext.Provider>
          ) : (
            <SnapshotStoreContext.Provider value={store}>
            <AppListView
              apps={filtered}
              allSections={allSections}
              flat={isFlat(metric, showGroup)}
              sectionOrder={ui.sectionOrder}
              collapsed={collapsed}
              expanded={expanded}
              onToggleCollapsed={onToggleCollapsed}
              onToggleExpanded={onToggleExpanded}
              onSaveOrder={saveSectionOrder}
              list={list}
              actions={actions}
              scrollElement={scroller}
              windowHeight={geometry.sizes.height}
            />
            </SnapshotStoreContext.Provider>
          )}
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
              onModeChange={(app, mode: Mode) => actions.onModeChange(app, mode)}
              onRefresh={refresh}
            />
          </aside>
        </>
      )}
      <AddAppWizardSlot open={wizardOpen} config={config} onClose={() => setWizardOpen(false)} onConfig={take} onRefresh={refresh} />
      <BulkImportSlot request={bulkImport} config={config} onClose={() => setBulkImport(null)} onConfig={take} onRefresh={refresh} />
      <SetupCursorSlot
        open={setupCursorOpen}
        onClose={() => {
          setSetupCursorOpen(false);
          // "Fix with Cursor" follows whether a key is stored; show a new key's effect at once.
          refresh();
        }}
      />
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
