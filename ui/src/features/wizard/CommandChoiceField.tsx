// One command of a new app: the detected scripts as buttons, or a command of the user's own.

import { cn } from "../../lib/cn";
import { commandOptions } from "./wizardModel";

export function CommandChoiceField({
  field,
  label,
  description,
  options,
  value,
  onChange,
  enabled,
  onEnabledChange,
}: {
  /** The `data-field` name of the typed command, read at the click that saves it. */
  field?: string;
  label: string;
  description: string;
  options: readonly string[];
  value: string;
  onChange(value: string): void;
  enabled?: boolean;
  onEnabledChange?(enabled: boolean): void;
}) {
  const choices = commandOptions(options);
  const disabled = enabled === false;
  const custom = value !== "" && !choices.includes(value) && !disabled;
  return (
    <fieldset className={cn("mt-4", disabled && "opacity-50")}>
      <div className="flex items-start gap-2">
        {onEnabledChange && (
          <input
            type="checkbox"
            aria-label={`Enable ${label}`}
            checked={enabled ?? true}
            onChange={(event) => onEnabledChange(event.target.checked)}
            className="mt-1 accent-[var(--accent)]"
          />
        )}
        <div>
          <legend className="text-sm font-semibold">{label}</legend>
          <div className="text-xs text-text-muted">{description}</div>
        </div>
      </div>
      {choices.length > 0 && (
        <div className="mt-2 flex flex-wrap gap-1.5">
          {choices.map((choice) => (
            <button
              key={choice}
              type="button"
              disabled={disabled}
              aria-pressed={choice === value}
              onClick={() => onChange(choice)}
              className={cn(
                "rounded-md border px-2 py-1 font-mono text-xs",
                choice === value ? "border-accent bg-accent/10 text-accent" : "border-border hover:bg-surface",
              )}
            >
              {choice}
            </button>
          ))}
        </div>
      )}
      <label className="mt-2 block">
        <span className="text-[11px] font-medium text-text-muted">Custom</span>
        <input
          type="text"
          value={value}
          disabled={disabled}
          placeholder="npm run dev"
          spellCheck={false}
          aria-label={`${label} custom`}
          data-field={field}
          onChange={(event) => onChange(event.target.value)}
          className={cn(
            "mt-0.5 w-full rounded-md border bg-transparent px-2 py-1 font-mono text-xs outline-none focus:border-accent",
            custom ? "border-accent" : "border-border",
          )}
        />
      </label>
    </fieldset>
  );
}
