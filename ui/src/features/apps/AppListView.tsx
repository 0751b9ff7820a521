import { useDndContext } from "@dnd-kit/core";
import { memo, useCallback, useLayoutEffect, useMemo, useRef } from "react";
import type { AppEntry } from "../../api/types";
import { cn } from "../../lib/cn";
import { AppRow } from "./AppRow";
import { GROUP_PREVIEW_COUNT, GroupCard } from "./GroupCard";
import type { ListActions, ListState } from "./listContext";
import { groupTargets, moveKey, orderSections, type GroupTarget, type Section } from "./listModel";
import { useAppShape, useAppsSnapshots } from "./snapshotStore";
import { SortableArea, useSortableItem } from "./sortable";
import { useWindowedList, type WindowedList } from "./windowedList";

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
  /** The element that scrolls the list. */
  scrollElement: HTMLElement | null;
  /** The height of the window the list shows in. */
  windowHeight?: number;
}

type Measure = ReturnType<WindowedList["measure"]>;

/** One ref for the drag library and the list's size measuring; stable while both are. */
function useJoinedRef(a: (element: HTMLElement | null) => void, b: Measure["ref"]) {
  return useCallback(
    (element: HTMLElement | null) => {
      a(element);
      b?.(element);
    },
    [a, b],
  );
}

function writeIndex(element: HTMLElement, index: number | undefined) {
  if (index == null) delete element.dataset.index;
  else element.dataset.index = String(index);
}

const SortableRow = memo(function SortableRow({
  id,
  app,
  list,
  actions,
  measureRef,
  index,
}: {
  id: string;
  app: AppEntry;
  list: ListState;
  actions: ListActions;
  measureRef: Measure["ref"];
  index: number | undefined;
}) {
  const s = useSortableItem(id, !list.canReorder);
  const snaps = useAppShape(app.id);
  // The row's place is written on its element here rather than rendered by the row: a key in the
  // search moves the rows that stay, and each would otherwise render again for its new place.
  const place = useRef(index);
  place.current = index;
  const element = useRef<HTMLElement | null>(null);
  const placed = useCallback((node: HTMLElement | null) => {
    element.current = node;
    if (node) writeIndex(node, place.current);
  }, []);
  useLayoutEffect(() => {
    if (element.current) writeIndex(element.current, index);
  }, [index]);
  const ref = useJoinedRef(useJoinedRef(placed, s.ref), measureRef);
  return <AppRow app={app} snaps={snaps} list={list} actions={actions} handle={s.handle} style={s.style} rowRef={ref} dragging={s.dragging} />;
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
    measureRef,
    index,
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
    measureRef: Measure["ref"];
    index: number | undefined;
  }) {
    const s = useSortableItem(section.key, !list.canReorder);
    const ref = useJoinedRef(s.ref, measureRef);
    const toggleCollapsed = useCallback(() => onToggleCollapsed(section.id), [onToggleCollapsed, section.id]);
    const toggleExpanded = useCallback(() => onToggleExpanded(section.id), [onToggleExpanded, section.id]);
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
        onToggleCollapsed={toggleCollapsed}
        onToggleExpanded={toggleExpanded}
        handle={s.handle}
        style={s.style}
        cardRef={ref}
        dataIndex={index}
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
  scrollElement,
  windowHeight,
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
      <ListItems
        ids={ids}
        sections={sections}
        apps={apps}
        spaced={spaced}
        fullApps={fullApps}
        targets={targets}
        collapsed={collapsed}
        expanded={expanded}
        onToggleCollapsed={onToggleCollapsed}
        onToggleExpanded={onToggleExpanded}
        list={list}
        actions={actions}
        scrollElement={scrollElement}
        windowHeight={windowHeight}
      />
    </SortableArea>
  );
});

const ROW_PX = 44;
const CARD_HEADER_PX = 42;
const SHOW_MORE_PX = 28;

/** A section's height before it is measured: the look of its rows is known. */
function estimateSection(section: Section | undefined, collapsed: ReadonlySet<string>, expanded: ReadonlySet<string>): number {
  if (!section || section.apps.length === 1) return ROW_PX;
  if (collapsed.has(section.id)) return CARD_HEADER_PX;
  const shown = expanded.has(section.id) ? section.apps.length : Math.min(section.apps.length, GROUP_PREVIEW_COUNT);
  return CARD_HEADER_PX + shown * (ROW_PX + 2) + (section.apps.length > GROUP_PREVIEW_COUNT ? SHOW_MORE_PX : 4);
}

// Inside the drag context: the item being dragged stays in the document wherever the view goes.
function ListItems({
  ids,
  sections,
  apps,
  spaced,
  fullApps,
  targets,
  collapsed,
  expanded,
  onToggleCollapsed,
  onToggleExpanded,
  list,
  actions,
  scrollElement,
  windowHeight,
}: {
  ids: string[];
  sections: Section[] | null;
  apps: AppEntry[];
  spaced: boolean;
  fullApps: Map<string, AppEntry[]>;
  targets: Map<string, GroupTarget>;
  collapsed: ReadonlySet<string>;
  expanded: ReadonlySet<string>;
  onToggleCollapsed(sectionId: string): void;
  onToggleExpanded(sectionId: string): void;
  list: ListState;
  actions: ListActions;
  scrollElement: HTMLElement | null;
  windowHeight?: number;
}) {
  const { active } = useDndContext();
  const activeId = active?.id == null ? null : String(active.id);
  const pinned = useMemo(() => (activeId == null ? null : ids.indexOf(activeId)), [ids, activeId]);
  const getKey = useCallback((index: number) => ids[index], [ids]);
  const estimateSize = useCallback(
    (index: number) => (sections ? estimateSection(sections[index], collapsed, expanded) : ROW_PX),
    [sections, collapsed, expanded],
  );
  const windowed = useWindowedList({
    count: ids.length,
    getKey,
    estimateSize,
    gap: spaced ? 8 : 2,
    scrollElement,
    pinned: pinned != null && pinned >= 0 ? pinned : null,
    windowHeight,
  });

  const item = (index: number) => {
    const { ref, "data-index": at } = windowed.measure(index);
    if (sections == null) {
      const app = apps[index];
      return <SortableRow key={app.id} id={ids[index]} app={app} list={list} actions={actions} measureRef={ref} index={at} />;
    }
    const section = sections[index];
    return section.apps.length > 1 ? (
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
        measureRef={ref}
        index={at}
      />
    ) : (
      <SortableRow key={section.key} id={section.key} app={section.apps[0]} list={list} actions={actions} measureRef={ref} index={at} />
    );
  };

  return (
    <div ref={windowed.listRef} role="list" aria-label="Apps" className={cn("flex flex-col", spaced ? "gap-2" : "gap-0.5")} style={windowed.listStyle}>
      {windowed.render(item)}
    </div>
  );
}
