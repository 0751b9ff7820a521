import { useDndContext } from "@dnd-kit/core";
import { cloneElement, isValidElement, memo, useCallback, useLayoutEffect, useMemo, useRef, useState, type FocusEvent, type PointerEvent, type ReactElement, type ReactNode } from "react";
import { flushSync } from "react-dom";
import type { AppEntry } from "../../api/types";
import { cn } from "../../lib/cn";
import { AppRow } from "./AppRow";
import { GROUP_PREVIEW_COUNT, GroupCard } from "./GroupCard";
import type { ListActions, ListState } from "./listContext";
import { groupTargets, moveKey, orderSections, type GroupTarget, type Section } from "./listModel";
import { useAppShape, useAppsSnapshots } from "./snapshotStore";
import { IDLE_HANDLE, SortableArea, useArmedSortable } from "./sortable";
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
  /** Whether the items can be dragged into another order (not while searching or sorting). */
  canReorder: boolean;
  actions: ListActions;
  /** The element that scrolls the list. */
  scrollElement: HTMLElement | null;
  /** The height of the window the list shows in. */
  windowHeight?: number;
}

type Measure = ReturnType<WindowedList["measure"]>;

function writeIndex(element: HTMLElement, index: number | undefined) {
  if (index == null) delete element.dataset.index;
  else element.dataset.index = String(index);
}

/**
 * The element ref of a list item: its place written on it, then the list's measuring ref. A new
 * one for each item the element shows, so that the list measures an element handed over from
 * another item as that item's.
 */
function useItemRef(index: number | undefined, measureRef: Measure["ref"], itemKey: string) {
  // The place is written on the element here rather than rendered: a key in the search moves the
  // items that stay, and each would otherwise render again for its new place.
  const place = useRef(index);
  place.current = index;
  const element = useRef<HTMLElement | null>(null);
  useLayoutEffect(() => {
    if (element.current) writeIndex(element.current, index);
  }, [index]);
  const ref = useCallback(
    (node: HTMLElement | null) => {
      element.current = node;
      if (node) writeIndex(node, place.current);
      measureRef?.(node);
    },
    // A new item is measured anew, though its element is the one the last item had.
    [measureRef, itemKey],
  );
  return { element, ref };
}

const SortableRow = memo(function SortableRow({
  id,
  app,
  list,
  actions,
  measureRef,
  index,
  armed,
  parked = false,
}: {
  id: string;
  app: AppEntry;
  list: ListState;
  actions: ListActions;
  measureRef: Measure["ref"];
  index: number | undefined;
  /** Whether a drag can start now; the drag library is bound to the row only then. */
  armed: boolean;
  /** Kept hidden, out of the list, for the next item that comes into view. */
  parked?: boolean;
}) {
  const snaps = useAppShape(app.id);
  const { element, ref } = useItemRef(index, measureRef, id);
  const { binding, parts } = useArmedSortable(id, armed && !parked, element);
  // Always there: the list hides its handles while it cannot be reordered, so a key that turns
  // reordering on or off renders none of the rows again.
  const handle = parts?.handle ?? IDLE_HANDLE;
  return (
    <>
      <AppRow app={app} snaps={snaps} list={list} actions={actions} handle={handle} style={parts?.style} rowRef={ref} dragging={parts?.dragging} parked={parked} />
      {binding}
    </>
  );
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
    armed,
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
    armed: boolean;
  }) {
    const { element, ref } = useItemRef(index, measureRef, section.key);
    const { binding, parts } = useArmedSortable(section.key, armed, element);
    const toggleCollapsed = useCallback(() => onToggleCollapsed(section.id), [onToggleCollapsed, section.id]);
    const toggleExpanded = useCallback(() => onToggleExpanded(section.id), [onToggleExpanded, section.id]);
    const snapshots = useAppsSnapshots(useMemo(() => section.apps.map((a) => a.id), [section]));
    return (
      <>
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
          handle={parts?.handle ?? IDLE_HANDLE}
          style={parts?.style}
          cardRef={ref}
          dataIndex={index}
          dragging={parts?.dragging}
        />
        {binding}
      </>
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
  canReorder,
  actions,
  scrollElement,
  windowHeight,
}: AppListViewProps) {
  const sections = useMemo(() => {
    if (flat) return null;
    // Sections of the filtered apps, in the same stored order as the full list.
    const visible = new Set(apps.map((a) => a.id));
    if (visible.size === allSections.reduce((n, s) => n + s.apps.length, 0)) return allSections;
    // A section the search leaves whole is the same object, so its card's memo holds.
    const shown: Section[] = [];
    for (const s of allSections) {
      const kept = s.apps.filter((a) => visible.has(a.id));
      if (kept.length === s.apps.length) shown.push(s);
      else if (kept.length > 0) shown.push({ ...s, apps: kept });
    }
    return orderSections(shown, sectionOrder);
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
    // Nothing can be dragged while the list cannot be reordered: the drag library then holds one
    // list of no items, so a key in the search changes none of its contexts (a change of them has
    // React walk every item below to find what reads them).
    <SortableArea ids={canReorder ? ids : NO_ITEMS} onMove={onMove}>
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
        canReorder={canReorder}
        actions={actions}
        scrollElement={scrollElement}
        windowHeight={windowHeight}
      />
    </SortableArea>
  );
});

const NO_ITEMS: string[] = [];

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

/** The key of the list item `element` lies in: a group's card, else a single app's row. */
function itemKeyOf(element: Element): string | null {
  const card = element.closest<HTMLElement>("[data-section-key]");
  if (card) return card.dataset.sectionKey ?? null;
  const row = element.closest<HTMLElement>("[role=listitem][data-app-id]");
  return row ? `app:${row.dataset.appId}` : null;
}

/** A row's parked form: hidden, unmeasured, with nothing bound. A group's card is let go. */
function parkRow(node: ReactNode): ReactNode {
  if (!isValidElement(node) || node.type !== SortableRow) return null;
  return cloneElement(node as ReactElement<{ parked: boolean; measureRef: Measure["ref"]; index: number | undefined }>, {
    parked: true,
    measureRef: undefined,
    // Out of the list's range: the measuring that still observes the element passes it by.
    index: -1,
  });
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
  canReorder,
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
  canReorder: boolean;
  actions: ListActions;
  scrollElement: HTMLElement | null;
  windowHeight?: number;
}) {
  const { active } = useDndContext();
  const activeId = active?.id == null ? null : String(active.id);
  // The item that holds the keyboard's focus stays in the document too: its element would
  // otherwise be handed over to another item scrolled into view, and the focus with it.
  const [focused, setFocused] = useState<string | null>(null);
  const kept = activeId ?? focused;
  const pinned = useMemo(() => (kept == null ? null : ids.indexOf(kept)), [ids, kept]);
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

  // The drag library is bound to the items only while a drag can start: the pointer has moved or
  // pressed over the list, the keyboard's focus is in it, or a drag is on. A window that opens
  // under a still pointer gets an entry (and a move where it already was) before its first paint;
  // binding then would render the list again at the worst moment, so only a move that goes
  // somewhere arms it. A press arms it in its capture phase: the binding is committed before the
  // press's own dispatch reaches the handle, so the first press still starts a drag.
  const [pointerIn, setPointerIn] = useState(false);
  const entry = useRef<{ x: number; y: number } | null>(null);
  const armed = canReorder && (pointerIn || focused != null || activeId != null);
  const arm = useCallback(() => flushSync(() => setPointerIn(true)), []);
  const onPointerMove = useCallback(
    (event: PointerEvent<HTMLElement>) => {
      if (pointerIn) return;
      const at = entry.current;
      if (at == null) entry.current = { x: event.clientX, y: event.clientY };
      else if (at.x !== event.clientX || at.y !== event.clientY) arm();
    },
    [pointerIn, arm],
  );
  const onPointerLeave = useCallback(() => {
    entry.current = null;
    setPointerIn(false);
  }, []);
  const onFocus = useCallback((event: FocusEvent<HTMLElement>) => setFocused(itemKeyOf(event.target)), []);
  const onBlur = useCallback((event: FocusEvent<HTMLElement>) => {
    if (!event.currentTarget.contains(event.relatedTarget as Node | null)) setFocused(null);
  }, []);

  // Rows are keyed by slot: a row that comes into view takes over the element of one that left. A
  // group's card holds the group's own state (its chosen mode, a press in flight), so it keeps its
  // own key.
  const item = (index: number, slot: number) => {
    const { ref, "data-index": at } = windowed.measure(index);
    if (sections == null) {
      const app = apps[index];
      return <SortableRow key={`row:${slot}`} id={ids[index]} app={app} list={list} actions={actions} measureRef={ref} index={at} armed={armed} />;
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
        armed={armed}
      />
    ) : (
      <SortableRow key={`row:${slot}`} id={section.key} app={section.apps[0]} list={list} actions={actions} measureRef={ref} index={at} armed={armed} />
    );
  };

  return (
    <div
      ref={windowed.listRef}
      role="list"
      aria-label="Apps"
      data-reorder={canReorder ? undefined : "off"}
      className={cn("flex flex-col", spaced ? "gap-2" : "gap-0.5")}
      style={windowed.listStyle}
      onPointerMove={onPointerMove}
      onPointerDownCapture={arm}
      onPointerLeave={onPointerLeave}
      onFocus={onFocus}
      onBlur={onBlur}
    >
      {windowed.render(item, parkRow)}
    </div>
  );
}
