import { Loader2 } from "lucide-react";
import { useEffect, useRef } from "react";
import type { AppEntry, CacheDirEntry, Mode } from "../../api/types";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { formatBytes } from "../../lib/format";

export type ClearRequest =
  | { scope: "single"; app: AppEntry; mode: Mode; entries: CacheDirEntry[]; loading: boolean }
  | { scope: "all"; apps: AppEntry[]; totalBytes: number | null };

export interface ClearCacheDialogProps {
  request: ClearRequest | null;
  selected: ReadonlySet<string>;
  onSelect(next: ReadonlySet<string>): void;
  onCancel(): void;
  onConfirm(): void;
}

function SelectAll({ entries, selected, onSelect }: { entries: CacheDirEntry[]; selected: ReadonlySet<string>; onSelect(next: ReadonlySet<string>): void }) {
  const ref = useRef<HTMLInputElement>(null);
  const all = entries.every((entry) => selected.has(entry.relPath));
  const some = !all && entries.some((entry) => selected.has(entry.relPath));
  useEffect(() => {
    if (ref.current) ref.current.indeterminate = some;
  }, [some]);
  return (
    <label className="flex items-center gap-2 text-xs font-medium">
      <input ref={ref} type="checkbox" checked={all} onChange={() => onSelect(all ? new Set() : new Set(entries.map((e) => e.relPath)))} />
      Select all
    </label>
  );
}

export function ClearCacheDialog({ request, selected, onSelect, onCancel, onConfirm }: ClearCacheDialogProps) {
  if (!request) return null;

  if (request.scope === "all") {
    const n = request.apps.length;
    const size = request.totalBytes != null ? ` (${formatBytes(request.totalBytes)})` : "";
    return (
      <ConfirmDialog
        open
        onCancel={onCancel}
        onConfirm={onConfirm}
        title="Clear all cache?"
        description={`Running processes will be stopped. Dev and prod cache directories will be removed for all ${n} apps${size}.`}
        confirmLabel="Clear all cache"
        confirmVariant="destructive"
      />
    );
  }

  const { app, mode, entries, loading } = request;
  const selectedBytes = entries.filter((entry) => selected.has(entry.relPath)).reduce((sum, entry) => sum + entry.bytes, 0);
  const size = selectedBytes > 0 ? ` (${formatBytes(selectedBytes)})` : "";
  return (
    <ConfirmDialog
      open
      onCancel={onCancel}
      onConfirm={onConfirm}
      title={`Clear ${mode} cache for ${app.name || "app"}?`}
      description={`Running processes will be stopped. Select directories to remove${size}:`}
      confirmLabel="Clear cache"
      confirmVariant="destructive"
      confirmDisabled={loading || selected.size === 0}
    >
      {loading ? (
        <p className="mt-3 flex items-center gap-2 text-xs text-text-muted">
          <Loader2 size={14} className="animate-spin" aria-hidden /> Loading cache folders…
        </p>
      ) : entries.length === 0 ? (
        <p className="mt-3 text-xs text-text-muted">No cache directories found for this mode.</p>
      ) : (
        <div className="mt-3 flex flex-col gap-2">
          <SelectAll entries={entries} selected={selected} onSelect={onSelect} />
          <ul className="max-h-[12rem] overflow-y-auto rounded-lg border border-border p-1">
            {entries.map((entry) => (
              <li key={entry.relPath}>
                <label className="flex items-center gap-2 px-1.5 py-1 text-xs" title={entry.path}>
                  <input
                    type="checkbox"
                    checked={selected.has(entry.relPath)}
                    onChange={(event) => {
                      const next = new Set(selected);
                      if (event.target.checked) next.add(entry.relPath);
                      else next.delete(entry.relPath);
                      onSelect(next);
                    }}
                  />
                  <span className="min-w-0 flex-1 truncate font-mono">{entry.relPath}</span>
                  <span className="tabular-nums text-text-muted">{formatBytes(entry.bytes)}</span>
                </label>
              </li>
            ))}
          </ul>
        </div>
      )}
    </ConfirmDialog>
  );
}
