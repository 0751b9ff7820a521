import { memo, useCallback, useMemo } from "react";
import type { AppEntry } from "../../api/types";
import { cn } from "../../lib/cn";
import { AppRow } from "./AppRow";
import { GroupCard } from "./GroupCard";
import type { ListActions, ListState } from "./listContext";
import { groupTargets, moveKey, orderSections, type GroupTarget, type Section } from "./listModel";
import { useAppShape, useAppsSnapshots } from "./snapshotStore";
import { SortableArea, useSortableItem } from "./sortable";

export interface AppListViewProps {
  /** The filtered and sorted apps. */
  apps: AppEntry[];
  /** Sections of every app, in stored order: the order a drop rewrites. */
  allSections: Section[];
  flat: boolean;
  sectionOrder: string[] | null | undefined;
  collapsed: ReadonlySet<string>;
  expanded: ReadonlySet<string>;
  onToggleCollapsed(sectionId: string): void;
  onToggleExpanded(sectionId: string): void;
  onSaveOrder(order: string[]): void;
  list: ListState;
  actions: ListActions;
}

const SortableRow = memo(function SortableRow({
  id,
  app,
  list,
  actions,
}: {
  id: string;
  app: AppEntry;
  list: ListState;
  actions: ListActions;
}) {
  const s = useSortableItem(id, !list.canReorder);
  const snaps = useAppShape(app.id);
  return <AppRow app={app} snaps={snaps} list={list} actions={actions} handle={s.handle} style={s.style} rowRef={s.ref} dragging={s.dragging} />;
});

const SortableGroup = memo(function SortableGroup({
    section,
    allApps,
    target,
    list,
    actions,
    collapsed,
    expanded,
    onToggleCollapsed,
    onToggleExpanded,
  }: {
    section: Section;
    allApps: AppEntry[];
    target: GroupTarget | undefined;
    list: ListState;
    actions: ListActions;
    collapsed: boolean;
    expanded: boolean;
    onToggleCollapsed(id: string): void;
    onToggleExpanded(id: string): void;
  }) {
    const s = useSortableItem(section.key, !list.canReorder);
    const snapshots = useAppsSnapshots(useMemo(() => section.apps.map((a) => a.id), [section]));
    return (
      <GroupCard
        section={section}
        allApps={allApps}
        snapshots={snapshots}
        target={target}
        list={list}
        actions={actions}
        collapsed={collapsed}
        expanded={expanded}
        onToggleCollapsed={() => onToggleCollapsed(section.id)}
        onToggleExpanded={() => onToggleExpanded(section.id)}
        handle={s.handle}
        style={s.style}
        cardRef={s.ref}
        dragging={s.dragging}
      />
    );
});

export const AppListView = memo(function AppListView({
  apps,
  allSections,
  flat,
  sectionOrder,
  collapsed,
  expanded,
  onToggleCollapsed,
  onToggleExpanded,
  onSaveOrder,
  list,
  actions,
}: AppListViewProps) {
  const sections = useMemo(() => {
    if (flat) return null;
    // Sections of the filtered apps, in the same stored order as the full list.
    const visible = new Set(apps.map((a) => a.id));
    if (visible.size === allSections.reduce((n, s) => n + s.apps.length, 0)) return allSections;
    return orderSections(
      allSections.map((s) => ({ ...s, apps: s.apps.filter((a) => visible.has(a.id)) })).filter((s) => s.apps.length > 0),
      sectionOrder,
    );
  }, [flat, apps, allSections, sectionOrder]);
  const fullApps = useMemo(() => new Map(allSections.map((s) => [s.id, s.apps])), [allSections]);
  const targets = useMemo(() => new Map(groupTargets(allSections).map((t) => [t.key, t])), [allSections]);

  const ids = useMemo(() => (sections ? sections.map((s) => s.key) : apps.map((a) => `app:${a.id}`)), [sections, apps]);
  const onMove = useCallback(
    (from: string, to: string) => {
      const full = allSections.map((s) => s.key);
      if (!full.includes(from) || !full.includes(to)) return;
      onSaveOrder(moveKey(full, from, to));
    },
    [allSections, onSaveOrder],
  );

  const spaced = sections != null && (sections.length > 1 || sections.some((s) => s.apps.length > 1));
  return (
    <SortableArea ids={ids} onMove={onMove}>
      <div role="list" aria-label="Apps" className={cn("flex flex-col", spaced ? "gap-2" : "gap-0.5")}>
        {sections == null
          ? apps.map((app) => <SortableRow key={app.id} id={`app:${app.id}`} app={app} list={list} actions={actions} />)
          : sections.map((section) =>
              section.apps.length > 1 ? (
                <SortableGroup
                  key={section.key}
                  section={section}
                  allApps={fullApps.get(section.id) ?? section.apps}
                  target={targets.get(section.id)}
                  list={list}
                  actions={actions}
                  collapsed={collapsed.has(section.id)}
                  expanded={expanded.has(section.id)}
                  onToggleCollapsed={onToggleCollapsed}
                  onToggleExpanded={onToggleExpanded}
                />
              ) : (
                <SortableRow
                  key={section.key}
                  id={section.key}
                  app={section.apps[0]}
                  list={list}
                  actions={actions}
                />
              ),
            )}
      </div>
    </SortableArea>
  );
});
