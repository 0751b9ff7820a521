import { useRef, useState } from "react";
import type { AppEntry } from "../../api/types";
import { Button } from "../../components/Button";
import { Sheet } from "../../components/Sheet";
import { holdFocusWhileTyping, keysSettled } from "../../lib/typedValues";

export interface RunCommandDialogProps {
  app: AppEntry;
  onRun(command: string): void;
  onClose(): void;
}

/** One free shell command in the app's folder, handed to the popover to run in a custom tab. */
export function RunCommandDialog({ app, onRun, onClose }: RunCommandDialogProps) {
  const [text, setText] = useState("");
  const command = text.trim();
  const fieldRef = useRef<HTMLInputElement>(null);
  const run = async () => {
    // What the field holds at the press: keys typed just before it may still be arriving.
    await keysSettled();
    const typed = (fieldRef.current?.value ?? text).trim();
    if (!typed) return;
    onRun(typed);
    onClose();
  };
  return (
    <Sheet open kind="Custom command" title={app.name} onClose={onClose}>
      <form
        className="flex flex-col gap-3"
        onSubmit={(event) => {
          event.preventDefault();
          void run();
        }}
        onKeyDown={(event) => {
          // The rows behind the dialog listen for keys too.
          if (event.key !== "Escape") event.stopPropagation();
        }}
      >
        <label className="flex flex-col gap-1 text-xs font-medium text-text-muted">
          Command
          <input
            ref={fieldRef}
            autoFocus
            className="h-8 rounded-md border border-border bg-surface-strong px-2.5 font-mono text-xs text-text-primary outline-none focus:border-accent"
            placeholder="npm run lint"
            value={text}
            onChange={(event) => setText(event.target.value)}
          />
        </label>
        <div className="flex justify-end gap-2">
          <Button type="button" variant="outline" size="sm" onClick={onClose}>
            Cancel
          </Button>
          <Button type="submit" size="sm" disabled={!command} onMouseDown={holdFocusWhileTyping}>
            Run
          </Button>
        </div>
      </form>
    </Sheet>
  );
}
