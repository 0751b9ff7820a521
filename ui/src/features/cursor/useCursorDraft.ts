// The dialog's local draft and its saving. Text fields stay editable while a save runs (disabling
// them per keystroke drops what is typed meanwhile); saves run one at a time, after a pause in
// typing or when a field loses focus, and a change made during a save is sent once it ends.

import { useCallback, useEffect, useRef, useState } from "react";
import { backendBridge } from "../../api/backendBridge";
import type { CursorSettings } from "../../api/types";
import { errorText } from "../../shell/shell";
import { afterSave, initialCliPath, pendingSave, SAVE_PAUSE_MS } from "./cursorDraft";

interface DraftState {
  held: CursorSettings | null;
  key: string;
  cliPath: string;
  sentKey: string;
  keyFocused: boolean;
  running: boolean;
  again: boolean;
  /** Bumped at each opening so answers meant for an earlier opening are dropped. */
  generation: number;
}

export interface CursorDraftView {
  held: CursorSettings | null;
  loadFailed: boolean;
  key: string;
  cliPath: string;
  saving: boolean;
  saveError: string | null;
  setKey(text: string): void;
  setCliPath(text: string): void;
  /** Replaces the CLI path and saves it at once (Detect, Browse). */
  chooseCliPath(path: string): void;
  setKeyFocused(focused: boolean): void;
  /** Saves whatever is pending now. */
  flush(): void;
}

export function useCursorDraft(open: boolean): CursorDraftView {
  const [held, setHeld] = useState<CursorSettings | null>(null);
  const [loadFailed, setLoadFailed] = useState(false);
  const [key, setKeyText] = useState("");
  const [cliPath, setCliText] = useState("");
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const state = useRef<DraftState>({ held: null, key: "", cliPath: "", sentKey: "", keyFocused: false, running: false, again: false, generation: 0 });
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  // Once the field has lost focus and holds only what was saved, it is emptied so the key is not
  // kept in the page; the field then shows that a key is set.
  const settleKey = useCallback(() => {
    const s = state.current;
    if (s.keyFocused || s.running || s.key === "" || s.key.trim() !== s.sentKey) return;
    s.key = "";
    s.sentKey = "";
    setKeyText("");
  }, []);

  const flush = useCallback(async (): Promise<void> => {
    clearTimeout(timer.current);
    const s = state.current;
    if (s.running) {
      s.again = true;
      return;
    }
    if (!s.held) return;
    const record = pendingSave(s.held, { key: s.key, cliPath: s.cliPath }, s.sentKey);
    if (!record) return settleKey();
    const generation = s.generation;
    s.running = true;
    setSaving(true);
    try {
      await backendBridge.updateCursorSettings(record);
      if (generation === s.generation && s.held) {
        s.held = afterSave(s.held, record);
        if (record.apiKey != null) s.sentKey = record.apiKey;
        setHeld(s.held);
        setSaveError(null);
      }
    } catch (reason) {
      if (generation === s.generation) setSaveError(errorText(reason));
    } finally {
      s.running = false;
      setSaving(false);
    }
    if (s.again) {
      s.again = false;
      await flush();
    } else {
      settleKey();
    }
  }, [settleKey]);

  const schedule = useCallback(() => {
    clearTimeout(timer.current);
    timer.current = setTimeout(() => void flush(), SAVE_PAUSE_MS);
  }, [flush]);

  useEffect(() => {
    if (!open) return;
    const s = state.current;
    s.generation += 1;
    const generation = s.generation;
    s.held = null;
    s.key = "";
    s.sentKey = "";
    s.cliPath = "";
    // Closing unmounts the field without a blur.
    s.keyFocused = false;
    setHeld(null);
    setLoadFailed(false);
    setKeyText("");
    setCliText("");
    setSaveError(null);
    backendBridge
      .getCursorSettings()
      .then((settings) => {
        if (generation !== s.generation) return;
        s.held = settings;
        s.cliPath = initialCliPath(settings);
        setCliText(s.cliPath);
        setHeld(settings);
      })
      .catch(() => generation === s.generation && setLoadFailed(true));
    return () => {
      // Closing keeps what was typed: anything pending goes out now.
      void flush();
    };
  }, [open, flush]);

  useEffect(() => () => clearTimeout(timer.current), []);

  return {
    held,
    loadFailed,
    key,
    cliPath,
    saving,
    saveError,
    setKey: (text) => {
      state.current.key = text;
      setKeyText(text);
      schedule();
    },
    setCliPath: (text) => {
      state.current.cliPath = text;
      setCliText(text);
      schedule();
    },
    chooseCliPath: (path) => {
      state.current.cliPath = path;
      setCliText(path);
      void flush();
    },
    setKeyFocused: (focused) => {
      state.current.keyFocused = focused;
    },
    flush: () => void flush(),
  };
}
