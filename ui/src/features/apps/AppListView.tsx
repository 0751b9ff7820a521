import { useMemo } from "react";
import type { AppEntry } from "../../api/types";
import { cn } from "../../lib/cn";
import { AppRow } from "./AppRow";
import { GroupCard } from "./GroupCard";
import type { ListActions, ListState } from "./listContext";
import { groupTargets, moveKey, orderSections, type Section } from "./listModel";
import { SortableArea, SortableItem } from "./sortable";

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

export function AppListView({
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
    return orderSections(
      allSections.map((s) => ({ ...s, apps: s.apps.filter((a) => visible.has(a.id)) })).filter((s) => s.apps.length > 0),
      sectionOrder,
    );
  }, [flat, apps, allSections, sectionOrder]);
  const targets = useMemo(() => new Map(groupTargets(allSections).map((t) => [t.key, t])), [allSections]);

  const ids = flat ? apps.map((a) => `app:${a.id}`) : sections!.map((s) => s.key);
  const onMove = (from: string, to: string) => {
    const full = allSections.map((s) => s.key);
    if (!full.includes(from) || !full.includes(to)) return;
    onSaveOrder(moveKey(full, from, to));
  };

  const spaced = sections != null && (sections.length > 1 || sections.some((s) => s.apps.length > 1));
  return (
    <SortableArea ids={ids} onMove={onMove}>
      <div role="list" aria-label="Apps" className={cn("flex flex-col", spaced ? "gap-2" : "gap-0.5")}>
        {flat
          ? apps.map((app) => (
              <SortableItem key={app.id} id={`app:${app.id}`} disabled={!list.canReorder}>
                {(s) => (
                  <AppRow app={app} snaps={list.snapshots.get(app.id)} list={list} actions={actions} handle={s.handle} style={s.style} rowRef={s.ref} dragging={s.dragging} />
                )}
              </SortableItem>
            ))
          : sections!.map((section) => (
              <SortableItem key={section.key} id={section.key} disabled={!list.canReorder}>
                {(s) =>
                  section.apps.length > 1 ? (
                    <GroupCard
                      section={section}
                      target={targets.get(section.id)}
                      list={list}
                      actions={actions}
                      collapsed={collapsed.has(section.id)}
                      expanded={expanded.has(section.id)}
                      onToggleCollapsed={() => onToggleCollapsed(section.id)}
                      onToggleExpanded={() => onToggleExpanded(section.id)}
                      handle={s.handle}
                      style={s.style}
                      cardRef={s.ref}
                      dragging={s.dragging}
                    />
                  ) : (
                    <AppRow
                      app={section.apps[0]}
                      snaps={list.snapshots.get(section.apps[0].id)}
                      list={list}
                      actions={actions}
                      handle={s.handle}
                      style={s.style}
                      rowRef={s.ref}
                      dragging={s.dragging}
                    />
                  )
                }
              </SortableItem>
            ))}
      </div>
    </SortableArea>
  );
}
