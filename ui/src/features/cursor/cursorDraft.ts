// What the Setup Cursor dialog sends for its draft. The key is never read back from the backend, so
// the key field compares against what this dialog last sent: an empty field on opening means
// "leave the stored key alone", not "remove it".

import type { CursorSettings } from "../../api/types";

export interface CursorDraft {
  /** The key field's text as typed. */
  key: string;
  cliPath: string;
}

/** Pause after the last keystroke before a draft is saved. */
export const SAVE_PAUSE_MS = 700;

/** The CLI path field's starting text. */
export function initialCliPath(held: CursorSettings): string {
  return held.cliPath === "" ? "agent" : held.cliPath;
}

/**
 * The record to send for `draft`, or null when the backend already holds it. `sentKey` is the
 * trimmed key text the backend last took from this dialog ("" when none since the field was
 * last cleared).
 */
export function pendingSave(held: CursorSettings, draft: CursorDraft, sentKey: string): CursorSettings | null {
  const key = draft.key.trim();
  const keyChanged = key !== sentKey;
  if (!keyChanged && draft.cliPath === held.cliPath) return null;
  return {
    cliPath: draft.cliPath,
    apiKey: keyChanged ? key : null,
    autoBuildOnStop: held.autoBuildOnStop,
    autoFixOnBuildFail: held.autoFixOnBuildFail,
    httpPort: held.httpPort,
  };
}

/** The held record once `sent` was saved. */
export function afterSave(held: CursorSettings, sent: CursorSettings): CursorSettings {
  return {
    ...held,
    cliPath: sent.cliPath,
    apiKey: null,
    apiKeySet: sent.apiKey == null ? held.apiKeySet === true : sent.apiKey !== "",
    // A key the keyring took (or removed) shows that it works again.
    ...(sent.apiKey != null && { keyringError: null }),
  };
}
