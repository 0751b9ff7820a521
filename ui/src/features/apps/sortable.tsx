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
import { useLayoutEffect, useMemo, useState, type CSSProperties, type ReactNode, type RefObject } from "react";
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

/** A drag handle with nothing of the drag library bound yet: the same button, ready to be armed. */
export const IDLE_HANDLE: DragHandleProps = { attributes: {}, listeners: undefined, setActivatorRef: () => {} };

/**
 * An item's drag and drop parts, bound only while `armed`. Every bound item registers with the drag
 * library, which then renders the whole list again for each one that comes or goes: a key in the
 * search that swaps the rows in view would pay for that twice. The parts come from a child that
 * exists only while armed, so arming and disarming keep the item's element and its focus; `element`
 * is that element, set before the child's effects run.
 */
export function useArmedSortable(id: string, armed: boolean, element: RefObject<HTMLElement | null>): { binding: ReactNode; parts: SortableRender | null } {
  const [parts, setParts] = useState<SortableRender | null>(null);
  return {
    binding: armed ? <SortableBinding id={id} element={element} onChange={setParts} /> : null,
    parts: armed ? parts : null,
  };
}

function SortableBinding({ id, element, onChange }: { id: string; element: RefObject<HTMLElement | null>; onChange(parts: SortableRender | null): void }) {
  const s = useSortableItem(id, false);
  const { ref, style, handle, dragging } = s;
  useLayoutEffect(() => {
    ref(element.current);
    return () => ref(null);
  }, [ref, element]);
  useLayoutEffect(() => onChange({ ref, style, handle, dragging }), [onChange, ref, style, handle, dragging]);
  useLayoutEffect(() => () => onChange(null), [onChange]);
  return null;
}
