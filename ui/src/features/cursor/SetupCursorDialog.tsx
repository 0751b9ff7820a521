import { Sheet } from "../../components/Sheet";
import { CliPathField } from "./CliPathField";
import { useCursorDraft } from "./useCursorDraft";

export interface SetupCursorDialogProps {
  open: boolean;
  onClose(): void;
}

const INSTALL_COMMAND = "curl https://cursor.com/install -fsS | bash";
const mono = "rounded bg-surface px-1 font-mono text-[11px] text-text-primary";

/** The editor integration's key and agent path, saved from a local draft. */
export function SetupCursorDialog({ open, onClose }: SetupCursorDialogProps) {
  const draft = useCursorDraft(open);
  const ready = draft.held != null;
  const keySet = draft.held?.apiKeySet === true;

  return (
    <Sheet open={open} onClose={onClose} kind="Cursor" title="Setup Cursor">
      <div
        className="flex max-h-[70vh] flex-col gap-4 overflow-auto text-sm"
        onKeyDown={(event) => {
          // The list behind the dialog listens for keys too.
          if (event.key !== "Escape") event.stopPropagation();
        }}
      >
        <p className="text-xs text-text-muted">
          Add your Cursor API token and CLI path so Fix with Cursor can run the local agent on build and runtime errors.
        </p>

        <div className="flex flex-col gap-1">
          <div className="flex items-center gap-2">
            <label htmlFor="cursor-api-key" className="flex-1 text-xs font-medium text-text-muted">
              Cursor API token
            </label>
            {keySet && draft.key === "" && (
              <span data-testid="cursor-key-set" className="text-[11px] font-medium text-success">
                ✓ set
              </span>
            )}
          </div>
          <input
            id="cursor-api-key"
            type="password"
            spellCheck={false}
            autoCorrect="off"
            autoCapitalize="off"
            autoComplete="off"
            disabled={!ready}
            value={draft.key}
            placeholder={keySet ? "set · type a new token to replace it" : "key_…"}
            onChange={(event) => draft.setKey(event.target.value)}
            onFocus={() => draft.setKeyFocused(true)}
            onBlur={() => {
              draft.setKeyFocused(false);
              draft.flush();
            }}
            className="h-8 rounded-md border border-border bg-surface-strong px-2.5 font-mono text-xs text-text-primary outline-none focus:border-accent disabled:opacity-50"
          />
          <p className="text-[11px] text-text-muted">
            From Cursor Settings → Integrations / API, or set via <code className={mono}>CURSOR_API_KEY</code> in your environment.
          </p>
          {draft.held?.keyringError != null && (
            <p role="alert" data-testid="cursor-keyring-error" className="text-[11px] text-danger">
              The keyring cannot be used, so the API token cannot be saved and Cursor hooks cannot be installed: {draft.held.keyringError}
            </p>
          )}
        </div>

        <CliPathField
          value={draft.cliPath}
          disabled={!ready}
          onChange={draft.setCliPath}
          onChoose={draft.chooseCliPath}
          onBlur={draft.flush}
        />

        {draft.saveError != null && (
          <p role="alert" className="text-[11px] text-danger">
            {draft.saveError}
          </p>
        )}

        <div className="rounded-lg border border-border bg-surface p-3 text-xs text-text-muted">
          <div className="mb-1.5 font-semibold text-text-primary">How to set this</div>
          <ol className="flex list-decimal flex-col gap-1.5 pl-4">
            <li>
              Install Cursor CLI if needed: <code className={mono}>{INSTALL_COMMAND}</code>
            </li>
            <li>
              In Terminal, run <code className={mono}>which agent</code> (or <code className={mono}>which cursor-agent</code> /{" "}
              <code className={mono}>which cursor</code>)
            </li>
            <li>Paste that full path here, or use Detect / Browse.</li>
          </ol>
          <p className="mt-2">
            A bare name like <code className={mono}>cursor</code> often fails because this app doesn’t inherit your Terminal PATH.
            Prefer an absolute path such as <code className={mono}>~/.local/bin/agent</code>.
          </p>
        </div>
      </div>
    </Sheet>
  );
}
