import { useState, type ReactNode } from "react";
import type { AppEntry } from "../../api/types";
import { currentWindow } from "../../shell/shell";
import { cn } from "../../lib/cn";
import { Button } from "../../components/Button";
import { IconPicker } from "../icons/IconPicker";
import { PortConflictDialog, type PortConflict } from "../ports/PortConflictDialog";
import { findPortConflict, suggestPort } from "../ports/portSuggestion";
import { WindowHeader } from "../../views/WindowHeader";
import { isPortLocked, portHint } from "./portControl";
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
  const { app, otherApps, portControl, setApp, save, saveError, checkPort, portError, clearPortError } = useSettingsEditor();
  const [conflict, setConflict] = useState<PortConflict | null>(null);

  if (!app) {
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
  const hint = portHint(portControl);
  const text = (key: keyof AppEntry) => (app[key] as string | null | undefined) ?? "";
  const bind = (key: "name" | "subfolder" | "devCommand" | "buildCommand" | "startCommand" | "cursorProjectPath") => ({
    id: `settings-${key}`,
    value: text(key),
    onChange: (event: React.ChangeEvent<HTMLInputElement>) => {
      const value = event.target.value;
      // The editor folder falls back to the project folder only when it is absent, not when blank.
      const stored = key === "cursorProjectPath" && value === "" ? null : value;
      setApp((current) => ({ ...current, [key]: stored }));
    },
    className: FIELD,
  });

  const onSave = () => {
    if (!checkPort(app, locked)) return;
    if (!locked && app.port != null) {
      const other = findPortConflict(app.port, otherApps, app.id);
      if (other) {
        setConflict({ attemptedPort: app.port, suggestedPort: suggestPort(app.port, otherApps, app.id), conflictLabel: other.name });
        return;
      }
    }
    // A failure keeps the window open and says what was kept.
    void save(app);
  };

  const onConfirmConflict = (port: number) => {
    setConflict(null);
    const next = { ...app, port };
    setApp(() => next);
    void save(next);
  };

  return (
    <div className="flex h-full flex-col">
      <WindowHeader title={`App settings — ${app.name}`} />
      <div className="flex min-h-0 flex-1 flex-col gap-4 overflow-y-auto px-5 py-4">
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
          onChange={(icon) => setApp((current) => ({ ...current, icon: icon || null }))}
        />
        <Field label="Port" htmlFor="settings-port" hint={locked ? hint : undefined} error={locked ? null : portError}>
          <input
            id="settings-port"
            type="number"
            inputMode="numeric"
            className={FIELD}
            value={app.port ?? ""}
            disabled={locked}
            readOnly={locked}
            title={locked ? hint : undefined}
            placeholder={locked ? "native" : "Unique port, or empty for auto-assign"}
            onChange={(event) => {
              const raw = event.target.value;
              const port = raw === "" ? null : Number(raw);
              clearPortError();
              setApp((current) => ({ ...current, port: port != null && Number.isFinite(port) ? port : null }));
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
        <Button onClick={onSave}>Save + install hooks</Button>
      </footer>
      <PortConflictDialog conflict={conflict} onConfirm={onConfirmConflict} onCancel={() => setConflict(null)} />
    </div>
  );
}
