// Drag-and-drop set-up shared by the list and the icon grid: a drag starts after 6 px of pointer
// movement, and the keyboard moves items with Space and the arrow keys.

import {
  closestCenter,
  DndContext,
  KeyboardSensor,
  PointerSensor,
  useSensor,
  useSensors,
  type DragEndEvent,
} from "@dnd-kit/core";
import { rectSortingStrategy, SortableContext, sortableKeyboardCoordinates, useSortable, verticalListSortingStrategy } from "@dnd-kit/sortable";
import { CSS } from "@dnd-kit/utilities";
import { useMemo, type CSSProperties, type ReactNode } from "react";
import type { DragHandleProps } from "./AppRow";

export const DRAG_ACTIVATION_PX = 6;

export function SortableArea({
  ids,
  grid = false,
  onMove,
  children,
}: {
  ids: string[];
  grid?: boolean;
  onMove(from: string, to: string): void;
  children: ReactNode;
}) {
  const sensors = useSensors(
    useSensor(PointerSensor, { activationConstraint: { distance: DRAG_ACTIVATION_PX } }),
    useSensor(KeyboardSensor, { coordinateGetter: sortableKeyboardCoordinates }),
  );
  const onDragEnd = ({ active, over }: DragEndEvent) => {
    if (over && active.id !== over.id) onMove(String(active.id), String(over.id));
  };
  return (
    <DndContext sensors={sensors} collisionDetection={closestCenter} onDragEnd={onDragEnd}>
      <SortableContext items={ids} strategy={grid ? rectSortingStrategy : verticalListSortingStrategy}>
        {children}
      </SortableContext>
    </DndContext>
  );
}

export interface SortableRender {
  ref(element: HTMLElement | null): void;
  style: CSSProperties;
  handle: DragHandleProps | undefined;
  dragging: boolean;
}

// The style and handle keep their identity while their parts do: the drag library renders every
// item again whenever an item comes or goes, and a memoised row then skips its own render.
export function useSortableItem(id: string, disabled: boolean): SortableRender {
  const sortable = useSortable({ id, disabled });
  const transform = CSS.Translate.toString(sortable.transform);
  const { transition, attributes, listeners, setActivatorNodeRef } = sortable;
  const style = useMemo(() => ({ transform, transition }), [transform, transition]);
  const handle = useMemo(
    () => (disabled ? undefined : { attributes, listeners, setActivatorRef: setActivatorNodeRef }),
    [disabled, attributes, listeners, setActivatorNodeRef],
  );
  return { ref: sortable.setNodeRef, style, handle, dragging: sortable.isDragging };
}
