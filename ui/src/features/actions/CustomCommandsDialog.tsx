import { X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { saveAppChanges } from "../../api/appChanges";
import { backendBridge } from "../../api/backendBridge";
import type { AppEntry } from "../../api/types";
import { Button } from "../../components/Button";
import { Sheet } from "../../components/Sheet";
import { cn } from "../../lib/cn";
import { errorText } from "../../shell/shell";
import { holdFocusWhileTyping, keysSettled, typedValues } from "../../lib/typedValues";
import { buildDialogRows, commandsToSave, rowField, rowsWithTyped, type DialogRows } from "./customCommandRows";

export interface CustomCommandsDialogProps {
  app: AppEntry;
  onSaved(): void;
  onClose(): void;
}

const FIELD =
  "h-7 min-w-0 rounded-md border border-border bg-surface-strong px-2 text-xs text-text-primary outline-none focus:border-accent disabled:opacity-50";

const newId = () => crypto.randomUUID();

export function CustomCommandsDialog({ app, onSaved, onClose }: CustomCommandsDialogProps) {
  const [rows, setRows] = useState<DialogRows | null>(null);
  const [saving, setSaving] = useState(false);
  const fieldsRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let alive = true;
    setRows(null);
    backendBridge.listScriptRecommendations(app.subfolder).then(
      (recommendations) => alive && setRows(buildDialogRows(app, recommendations)),
      () => alive && setRows(buildDialogRows(app, [])),
    );
    return () => {
      alive = false;
    };
    // The rows are rebuilt when another app is shown, not on every refresh of the same one.
  }, [app.id, app.subfolder]);

  const patchRecommendation = (index: number, patch: Partial<DialogRows["recommendations"][number]>) =>
    setRows((current) =>
      current && { ...current, recommendations: current.recommendations.map((row, i) => (i === index ? { ...row, ...patch } : row)) },
    );
  const patchCustom = (index: number, patch: Partial<DialogRows["custom"][number]>) =>
    setRows((current) => current && { ...current, custom: current.custom.map((row, i) => (i === index ? { ...row, ...patch } : row)) });

  const [failure, setFailure] = useState<string | null>(null);
  const rowsRef = useRef(rows);
  rowsRef.current = rows;
  const save = async () => {
    if (!rows || saving) return;
    setSaving(true);
    setFailure(null);
    try {
      // The fields as they stand at the click (keys typed just before it may still be arriving),
      // onto the app as stored now.
      await keysSettled();
      const typed = rowsWithTyped(rowsRef.current ?? rows, typedValues(fieldsRef.current));
      await saveAppChanges(app.id, { customCommands: commandsToSave(typed, newId) });
      onSaved();
      onClose();
    } catch (error) {
      // The rows stay for another try.
      setFailure(`The custom commands were not saved: ${errorText(error)}`);
    } finally {
      setSaving(false);
    }
  };

  return (
    <Sheet open kind="Custom commands" title={app.name} onClose={onClose}>
      <div ref={fieldsRef} className="flex max-h-[60vh] flex-col gap-4 overflow-y-auto text-xs" onKeyDown={(event) => event.key !== "Escape" && event.stopPropagation()}>
        {rows == null ? (
          <p className="text-text-muted">Loading scripts…</p>
        ) : (
          <>
            <section className="flex flex-col gap-2">
              <h3 className="text-[13px] font-semibold">From package.json</h3>
              <p className="text-text-muted">Scripts detected in the project. Check to add as menu shortcuts.</p>
              {rows.recommendations.length === 0 ? (
                <p className="text-text-muted">No package.json scripts found for this project.</p>
              ) : (
                <div className="grid grid-cols-[auto_1fr_2fr] items-center gap-x-2 gap-y-1.5">
                  <span />
                  <span className="font-medium text-text-muted">Label</span>
                  <span className="font-medium text-text-muted">Command</span>
                  {rows.recommendations.map((row, index) => (
                    <div key={row.key} className="contents">
                      <input
                        type="checkbox"
                        aria-label={`Enable ${row.label || row.command}`}
                        checked={row.enabled}
                        onChange={(event) => patchRecommendation(index, { enabled: event.target.checked })}
                      />
                      <input
                        className={FIELD}
                        placeholder="Label"
                        data-field={rowField("recommendation", index, "label")}
                        disabled={!row.enabled}
                        value={row.label}
                        onChange={(event) => patchRecommendation(index, { label: event.target.value })}
                      />
                      <input
                        className={cn(FIELD, "font-mono")}
                        placeholder="pnpm deploy"
                        data-field={rowField("recommendation", index, "command")}
                        disabled={!row.enabled}
                        value={row.command}
                        onChange={(event) => patchRecommendation(index, { command: event.target.value })}
                      />
                    </div>
                  ))}
                </div>
              )}
            </section>
            <section className="flex flex-col gap-2">
              <h3 className="text-[13px] font-semibold">Custom</h3>
              <p className="text-text-muted">
                Any shell command, e.g. <code className="font-mono">git pull</code> <code className="font-mono">pnpm deploy:cf</code>
              </p>
              {rows.custom.map((row, index) => (
                <div key={row.id} className="flex items-center gap-2">
                  <input
                    className={cn(FIELD, "flex-1")}
                    placeholder="Label"
                    data-field={rowField("custom", index, "label")}
                    value={row.label}
                    onChange={(event) => patchCustom(index, { label: event.target.value })}
                  />
                  <input
                    className={cn(FIELD, "flex-[2] font-mono")}
                    placeholder="pnpm deploy"
                    data-field={rowField("custom", index, "command")}
                    value={row.command}
                    onChange={(event) => patchCustom(index, { command: event.target.value })}
                  />
                  <Button
                    variant="ghost"
                    size="sm"
                    className="h-7 px-1.5"
                    aria-label="Remove custom command"
                    onClick={() => setRows((current) => current && { ...current, custom: current.custom.filter((_, i) => i !== index) })}
                  >
                    <X size={14} aria-hidden />
                  </Button>
                </div>
              ))}
              <button
                type="button"
                className="rounded-md border border-dashed border-border py-1.5 text-text-muted hover:bg-surface"
                onClick={() => setRows((current) => current && { ...current, custom: [...current.custom, { id: newId(), label: "", command: "" }] })}
              >
                Add custom command
              </button>
            </section>
          </>
        )}
      </div>
      <div className="mt-4 flex items-center justify-end gap-2">
        {failure ? (
          <p role="alert" className="mr-auto min-w-0 text-xs text-danger">
            {failure}
          </p>
        ) : null}
        <Button variant="outline" size="sm" onClick={onClose}>
          Cancel
        </Button>
        <Button size="sm" disabled={saving || rows == null} onMouseDown={holdFocusWhileTyping} onClick={() => void save()}>
          {saving ? "Saving…" : "Save"}
        </Button>
      </div>
    </Sheet>
  );
}
