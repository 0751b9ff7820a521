import { useRef, useState, type ReactNode } from "react";
import type { AppEntry } from "../../api/types";
import { currentWindow } from "../../shell/shell";
import { cn } from "../../lib/cn";
import { Button } from "../../components/Button";
import { IconPicker } from "../icons/IconPicker";
import { PortConflictDialog, type PortConflict } from "../ports/PortConflictDialog";
import { findPortConflict, suggestPort } from "../ports/portSuggestion";
import { WindowHeader } from "../../views/WindowHeader";
import { isPortLocked, portHint } from "./portControl";
import { holdFocusWhileTyping, keysSettled, typedValues } from "../../lib/typedValues";
import { draftWithTyped, fieldValue, shownApp, type SettingsDraft } from "./settingsDraft";
import { useSettingsEditor } from "./useSettingsEditor";

const FIELD =
  "h-8 w-full rounded-md border border-border bg-surface-strong px-2.5 text-sm outline-none focus:border-accent disabled:opacity-50";

function Field({ label, htmlFor, children, hint, error }: { label: string; htmlFor: string; children: ReactNode; hint?: string; error?: string | null }) {
  return (
    <div className="flex flex-col gap-1">
      <label htmlFor={htmlFor} className="text-xs font-medium text-text-muted">
        {label}
      </label>
      {children}
      {error ? (
        <p role="alert" className="text-xs text-danger">
          {error}
        </p>
      ) : hint ? (
        <p className="text-xs text-text-muted">{hint}</p>
      ) : null}
    </div>
  );
}

/** The `settings` window: the editor of one registered app. */
export function SettingsWindow() {
  const { app, stored, draft, otherApps, portControl, edit, save, saveError, checkPort, portError, clearPortError } = useSettingsEditor();
  const [conflict, setConflict] = useState<{ shown: PortConflict; draft: SettingsDraft } | null>(null);
  const fieldsRef = useRef<HTMLDivElement>(null);
  const settling = useRef(false);
  const latest = useRef({ draft, stored, otherApps, locked: false });

  if (!app || !stored) {
    return (
      <div className="flex h-full flex-col">
        <WindowHeader title="App settings" />
        <div className="flex flex-1 items-center justify-center text-sm text-text-muted">
          Select an app from the list to configure
        </div>
      </div>
    );
  }

  const locked = isPortLocked(app, portControl);
  latest.current = { draft, stored, otherApps, locked };
  const hint = portHint(portControl);
  const text = (key: keyof AppEntry) => (app[key] as string | null | undefined) ?? "";
  const bind = (key: "name" | "subfolder" | "devCommand" | "buildCommand" | "startCommand" | "cursorProjectPath") => ({
    id: `settings-${key}`,
    "data-field": key,
    value: text(key),
    onChange: (event: React.ChangeEvent<HTMLInputElement>) => edit(key, fieldValue(key, event.target.value) as string),
    className: FIELD,
  });

  const onSave = async () => {
    if (settling.current) return;
    // The fields as they stand at the click: keys typed just before it may still be arriving.
    settling.current = true;
    await keysSettled();
    settling.current = false;
    const { draft, stored, otherApps, locked } = latest.current;
    if (!stored) return;
    const changes = draftWithTyped(draft, stored, typedValues(fieldsRef.current));
    const toSave = shownApp(stored, changes);
    if (!checkPort(toSave, locked)) return;
    if (!locked && toSave.port != null) {
      const other = findPortConflict(toSave.port, otherApps, toSave.id);
      if (other) {
        setConflict({
          shown: { attemptedPort: toSave.port, suggestedPort: suggestPort(toSave.port, otherApps, toSave.id), conflictLabel: other.name },
          draft: changes,
        });
        return;
      }
    }
    // A failure keeps the window open and says what was kept.
    void save(changes);
  };

  const onConfirmConflict = (port: number) => {
    const changes = conflict?.draft ?? draft;
    setConflict(null);
    void save({ ...changes, port });
  };

  return (
    <div className="flex h-full flex-col">
      <WindowHeader title={`App settings — ${app.name}`} />
      <div ref={fieldsRef} className="flex min-h-0 flex-1 flex-col gap-4 overflow-y-auto px-5 py-4">
        <Field label="Name" htmlFor="settings-name">
          <input {...bind("name")} />
        </Field>
        <Field label="Project path" htmlFor="settings-subfolder">
          <input {...bind("subfolder")} className={cn(FIELD, "font-mono text-xs")} />
        </Field>
        <IconPicker
          value={app.icon ?? ""}
          projectPath={app.subfolder}
          autoDetect={false}
          onChange={(icon) => edit("icon", icon || null)}
        />
        <Field label="Port" htmlFor="settings-port" hint={locked ? hint : undefined} error={locked ? null : portError}>
          <input
            id="settings-port"
            data-field="port"
            type="number"
            inputMode="numeric"
            className={FIELD}
            value={app.port ?? ""}
            disabled={locked}
            readOnly={locked}
            title={locked ? hint : undefined}
            placeholder={locked ? "native" : "Unique port, or empty for auto-assign"}
            onChange={(event) => {
              clearPortError();
              edit("port", fieldValue("port", event.target.value) as number | null);
            }}
          />
        </Field>
        <Field label="Dev command" htmlFor="settings-devCommand">
          <input {...bind("devCommand")} placeholder="npm run dev" className={cn(FIELD, "font-mono text-xs")} />
        </Field>
        <Field label="Build command" htmlFor="settings-buildCommand">
          <input {...bind("buildCommand")} placeholder="npm run build" className={cn(FIELD, "font-mono text-xs")} />
        </Field>
        <Field label="Start command" htmlFor="settings-startCommand">
          <input {...bind("startCommand")} placeholder="npm run start" className={cn(FIELD, "font-mono text-xs")} />
        </Field>
        <Field label="Cursor project path" htmlFor="settings-cursorProjectPath">
          <input {...bind("cursorProjectPath")} className={cn(FIELD, "font-mono text-xs")} />
        </Field>
      </div>
      <footer className="flex shrink-0 items-center justify-end gap-2 border-t border-border px-5 py-3">
        {saveError ? (
          <p role="alert" className="mr-auto min-w-0 text-xs text-danger">
            {saveError}
          </p>
        ) : null}
        <Button variant="outline" onClick={() => void currentWindow.hide().catch(() => {})}>
          Cancel
        </Button>
        <Button onMouseDown={holdFocusWhileTyping} onClick={() => void onSave()}>Save + install hooks</Button>
      </footer>
      <PortConflictDialog conflict={conflict?.shown ?? null} onConfirm={onConfirmConflict} onCancel={() => setConflict(null)} />
    </div>
  );
}
