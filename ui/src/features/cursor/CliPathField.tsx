import { Check, Loader2 } from "lucide-react";
import { useState } from "react";
import { backendBridge } from "../../api/backendBridge";
import { dialog } from "../../shell/shell";
import { cn } from "../../lib/cn";

export interface CliPathFieldProps {
  value: string;
  disabled: boolean;
  onChange(text: string): void;
  /** A path from Detect or Browse, saved at once. */
  onChoose(path: string): void;
  onBlur(): void;
}

const smallButton =
  "rounded-md border border-border px-2 py-0.5 text-[11px] font-medium text-text-primary hover:bg-surface disabled:pointer-events-none disabled:opacity-50 inline-flex items-center gap-1";

export function CliPathField({ value, disabled, onChange, onChoose, onBlur }: CliPathFieldProps) {
  const [message, setMessage] = useState<string | null>(null);
  const [detecting, setDetecting] = useState(false);

  const detect = async () => {
    setMessage(null);
    setDetecting(true);
    try {
      const found = await backendBridge.detectCursorCliPath();
      if (found) {
        onChoose(found);
        setMessage(`Found ${found}`);
      } else {
        setMessage("Couldn’t find a Cursor CLI. Install it, then paste the path from which agent.");
      }
    } catch {
      setMessage("Detection failed. Browse to the binary or paste the path manually.");
    } finally {
      setDetecting(false);
    }
  };

  const browse = async () => {
    let chosen: string | null = null;
    try {
      chosen = await dialog.openFile({ title: "Choose Cursor CLI binary", defaultPath: value.includes("/") ? value : undefined });
    } catch {
      return;
    }
    if (!chosen) return;
    setMessage(null);
    onChoose(chosen);
  };

  const found = message?.startsWith("Found") === true;
  return (
    <div className="flex flex-col gap-1">
      <div className="flex items-center gap-2">
        <label htmlFor="cursor-cli-path" className="flex-1 text-xs font-medium text-text-muted">
          CLI path
        </label>
        <button type="button" className={smallButton} disabled={disabled || detecting} onClick={() => void detect()}>
          {detecting && <Loader2 className="size-3 animate-spin" aria-hidden />}
          Detect
        </button>
        <button type="button" className={smallButton} disabled={disabled} onClick={() => void browse()}>
          Browse
        </button>
      </div>
      <input
        id="cursor-cli-path"
        type="text"
        spellCheck={false}
        autoCorrect="off"
        autoCapitalize="off"
        autoComplete="off"
        disabled={disabled}
        value={value}
        placeholder="/Users/you/.local/bin/agent"
        onChange={(event) => {
          setMessage(null);
          onChange(event.target.value);
        }}
        onBlur={onBlur}
        className="h-8 rounded-md border border-border bg-surface-strong px-2.5 font-mono text-xs text-text-primary outline-none focus:border-accent disabled:opacity-50"
      />
      {message != null && (
        <p role="status" className={cn("flex items-start gap-1 text-[11px]", found ? "text-success" : "text-warning")}>
          {found && <Check className="mt-px size-3 shrink-0" aria-hidden />}
          <span className="break-all">{message}</span>
        </p>
      )}
    </div>
  );
}
