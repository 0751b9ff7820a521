// The settings window's edits, kept apart from the stored app they apply to: the window shows the
// stored app with the edits laid over it, so a field the user has not touched follows what other
// windows save, and a save sends only the edited fields.

import { applyAppChanges } from "../../api/appChanges";
import type { AppEntry } from "../../api/types";

export type SettingsField = "name" | "subfolder" | "icon" | "port" | "devCommand" | "buildCommand" | "startCommand" | "cursorProjectPath";
export type SettingsDraft = Partial<Pick<AppEntry, SettingsField>>;

export const TEXT_FIELDS = ["name", "subfolder", "port", "devCommand", "buildCommand", "startCommand", "cursorProjectPath"] as const;
export type TextField = (typeof TEXT_FIELDS)[number];

export function shownApp(stored: AppEntry, draft: SettingsDraft): AppEntry {
  return applyAppChanges(stored, draft);
}

/** The record's value for the text a field holds (an empty port is none; an empty editor folder is absent). */
export function fieldValue(key: TextField, text: string): AppEntry[TextField] {
  if (key === "port") {
    if (text.trim() === "") return null;
    const port = Number(text);
    return Number.isFinite(port) ? port : null;
  }
  // The editor folder falls back to the project folder only when it is absent, not when blank.
  if (key === "cursorProjectPath" && text === "") return null;
  return text;
}

/**
 * The draft with `key` set to `value`. A value equal to the stored one is no edit: the field goes
 * back to following the stored app.
 */
export function editDraft<K extends SettingsField>(draft: SettingsDraft, stored: AppEntry, key: K, value: AppEntry[K]): SettingsDraft {
  const next = { ...draft };
  if ((stored[key] ?? null) === (value ?? null)) delete next[key];
  else next[key] = value;
  return next;
}

/** The draft with what the text fields hold now, whatever the view's state has caught up with. */
export function draftWithTyped(draft: SettingsDraft, stored: AppEntry, typed: Map<string, string>): SettingsDraft {
  let next = draft;
  for (const key of TEXT_FIELDS) {
    const text = typed.get(key);
    if (text === undefined) continue;
    const shown = shownApp(stored, next)[key];
    // A field whose text says what the window shows keeps its state (a port typed as "3000.0").
    if (String(shown ?? "") === text) continue;
    next = editDraft(next, stored, key, fieldValue(key, text));
  }
  return next;
}
