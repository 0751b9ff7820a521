// Bulk import: scan a folder and its subfolders, pick any of the projects found, and register
// them with their detected commands, as one group.

import { useEffect, useMemo, useRef, useState } from "react";
import { backendBridge } from "../../api/backendBridge";
import type { LauncherConfig, ProjectCandidate } from "../../api/types";
import { Button } from "../../components/Button";
import { cn } from "../../lib/cn";
import { dialog, errorText } from "../../shell/shell";
import { candidatePathLabel } from "../wizard/wizardModel";
import { FolderStep, WizardSheet } from "../wizard/WizardSheet";
import {
  addButtonLabel,
  createParamsFromCandidate,
  groupCandidates,
  groupCheckState,
  initialSelection,
  registeredCandidateIds,
  ROWS_BEFORE_EXPANSION,
  subPathInGroup,
  summaryLine,
  toggleCandidate,
  toggleGroup,
  type CandidateGroup,
  type CheckState,
} from "./importModel";

export interface ImportTarget {
  scanRoot: string;
  groupId: string;
  groupLabel: string;
}

export interface BulkImportProps {
  open: boolean;
  config: LauncherConfig;
  targetGroup: ImportTarget | null;
  onClose(): void;
  onCreated(): void;
}

const NOTHING_FOUND = "No package.json or Python project found in this folder or its subfolders.";

export function BulkImport({ open, config, targetGroup, onClose, onCreated }: BulkImportProps) {
  const [step, setStep] = useState<0 | 1>(0);
  const [folder, setFolder] = useState("");
  const [candidates, setCandidates] = useState<ProjectCandidate[]>([]);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const wasOpen = useRef(false);

  useEffect(() => {
    if (open && !wasOpen.current && targetGroup) setFolder(targetGroup.scanRoot);
    if (!open) {
      setStep(0);
      setFolder("");
      setCandidates([]);
      setSelected(new Set());
      setExpanded(new Set());
      setBusy(false);
      setError(null);
    }
    wasOpen.current = open;
  }, [open, targetGroup]);

  const registered = useMemo(() => registeredCandidateIds(candidates, config.apps), [candidates, config.apps]);
  const groups = useMemo(() => groupCandidates(candidates), [candidates]);

  const chooseFolder = async () => {
    setError(null);
    let picked: unknown;
    try {
      const title = targetGroup ? `Select folder to add to ${targetGroup.groupLabel}` : "Select folder to scan";
      picked = await dialog.openFolder({ title, defaultPath: targetGroup?.scanRoot ? targetGroup.scanRoot : undefined });
    } catch {
      return;
    }
    if (typeof picked === "string") setFolder(picked);
  };

  const scan = async () => {
    if (folder === "") return;
    setError(null);
    setBusy(true);
    try {
      const found = await backendBridge.scanFolderProjects(folder);
      if (found.length === 0) {
        setError(`Error: ${NOTHING_FOUND}`);
        return;
      }
      setCandidates(found);
      setSelected(initialSelection(groupCandidates(found), registeredCandidateIds(found, config.apps)));
      setExpanded(new Set());
      setStep(1);
    } catch (reason) {
      setError(errorText(reason));
    } finally {
      setBusy(false);
    }
  };

  const create = async () => {
    const chosen = candidates.filter((c) => selected.has(c.id) && !registered.has(c.id));
    if (chosen.length === 0) return;
    setError(null);
    setBusy(true);
    try {
      for (const candidate of chosen) {
        const params = targetGroup
          ? createParamsFromCandidate(candidate, folder, config, targetGroup, targetGroup.scanRoot)
          : createParamsFromCandidate(candidate, folder, config);
        await backendBridge.createApp(params);
      }
      onCreated();
      onClose();
    } catch (reason) {
      setError(errorText(reason));
    } finally {
      setBusy(false);
    }
  };

  const title = step === 0 ? (targetGroup ? `Add folder to ${targetGroup.groupLabel}` : "Pick folder") : "Select apps";
  const subtitle =
    step === 1 ? (
      <div className="truncate font-mono" title={folder}>
        {folder}
      </div>
    ) : targetGroup ? (
      <>
        Pick a folder under <strong>{targetGroup.groupLabel}</strong> to scan for projects.
      </>
    ) : (
      "Finds every package.json, pyproject.toml, or Python app under the selected folder."
    );

  const footer =
    step === 0 ? (
      <>
        <Button variant="outline" size="sm" disabled={busy} onClick={onClose}>
          Cancel
        </Button>
        <Button size="sm" disabled={busy || folder === ""} onClick={() => void scan()}>
          {busy ? "Scanning…" : "Scan & continue"}
        </Button>
      </>
    ) : (
      <>
        <Button
          variant="outline"
          size="sm"
          disabled={busy}
          onClick={() => {
            setError(null);
            setStep(0);
          }}
        >
          Back
        </Button>
        <Button size="sm" disabled={busy || selected.size === 0} onClick={() => void create()}>
          {addButtonLabel(busy, selected.size)}
        </Button>
      </>
    );

  return (
    <WizardSheet
      open={open}
      stepLine={`Bulk import · ${step + 1}/2`}
      title={title}
      subtitle={subtitle}
      steps={2}
      current={step}
      onClose={onClose}
      error={error}
      footer={footer}
      className={step === 0 ? "max-w-[32rem]" : "h-[92vh] max-h-[780px] max-w-[42rem]"}
    >
      {step === 0 ? (
        <FolderStep
          label={folder ? "Choose another folder…" : "Choose folder to scan…"}
          busy={busy}
          folder={folder}
          onChoose={() => void chooseFolder()}
        />
      ) : (
        <div className="flex h-full min-h-0 flex-col">
          <div className="mb-2 flex items-center gap-2 text-xs">
            <span className="min-w-0 flex-1">
              {summaryLine(candidates.length, groups.length)}
              {registered.size > 0 && <span className="text-text-faint"> · {registered.size} registered</span>}
            </span>
            <Button
              variant="ghost"
              size="sm"
              disabled={busy}
              onClick={() => setSelected(new Set(candidates.filter((c) => !registered.has(c.id)).map((c) => c.id)))}
            >
              Select all
            </Button>
            <Button variant="ghost" size="sm" disabled={busy || selected.size === 0} onClick={() => setSelected(new Set())}>
              Clear
            </Button>
          </div>
          <div className="min-h-0 flex-1 space-y-2 overflow-y-auto">
            {groups.map((group) => (
              <CandidateGroupCard
                key={group.id}
                group={group}
                selected={selected}
                registered={registered}
                busy={busy}
                expanded={expanded.has(group.id)}
                onToggle={(id) => setSelected((s) => toggleCandidate(id, s, registered))}
                onToggleGroup={(check) => setSelected((s) => toggleGroup(group, s, registered, check))}
                onExpand={() =>
                  setExpanded((all) => {
                    const next = new Set(all);
                    if (next.has(group.id)) next.delete(group.id);
                    else next.add(group.id);
                    return next;
                  })
                }
              />
            ))}
          </div>
        </div>
      )}
    </WizardSheet>
  );
}

function TriStateBox({ state, disabled, label, onChange }: { state: CheckState; disabled: boolean; label: string; onChange(check: boolean): void }) {
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (ref.current) ref.current.indeterminate = state === "indeterminate";
  }, [state]);
  return (
    <input
      ref={ref}
      type="checkbox"
      aria-label={label}
      aria-checked={state === "indeterminate" ? "mixed" : state === "checked"}
      checked={state === "checked"}
      disabled={disabled}
      onChange={() => onChange(state !== "checked")}
      className="accent-[var(--accent)]"
    />
  );
}

function CandidateRow({
  candidate,
  detail,
  selected,
  registered,
  busy,
  onToggle,
}: {
  candidate: ProjectCandidate;
  detail: string;
  selected: boolean;
  registered: boolean;
  busy: boolean;
  onToggle(): void;
}) {
  return (
    <label
      data-testid="candidate-row"
      className={cn(
        "flex items-start gap-2 rounded-lg px-3 py-1.5",
        registered ? "opacity-50" : "cursor-pointer",
        selected && !registered && "bg-accent/10",
      )}
    >
      <input
        type="checkbox"
        aria-label={candidate.name}
        checked={selected && !registered}
        disabled={registered || busy}
        onChange={onToggle}
        className="mt-0.5 accent-[var(--accent)]"
      />
      <span className="min-w-0 flex-1">
        <span className="flex items-center gap-1.5">
          <span className="truncate text-sm font-medium">{candidate.name}</span>
          {registered && <span className="rounded-sm bg-border px-1 text-[10px] text-text-muted">registered</span>}
        </span>
        {detail !== "" && <span className="block truncate font-mono text-[11px] text-text-faint">{detail}</span>}
      </span>
    </label>
  );
}

function CandidateGroupCard({
  group,
  selected,
  registered,
  busy,
  expanded,
  onToggle,
  onToggleGroup,
  onExpand,
}: {
  group: CandidateGroup;
  selected: ReadonlySet<string>;
  registered: ReadonlySet<string>;
  busy: boolean;
  expanded: boolean;
  onToggle(id: string): void;
  onToggleGroup(check: boolean): void;
  onExpand(): void;
}) {
  if (group.candidates.length === 1) {
    const c = group.candidates[0];
    return (
      <CandidateRow
        candidate={c}
        detail={candidatePathLabel(c)}
        selected={selected.has(c.id)}
        registered={registered.has(c.id)}
        busy={busy}
        onToggle={() => onToggle(c.id)}
      />
    );
  }
  const allRegistered = group.candidates.every((c) => registered.has(c.id));
  const shown = expanded ? group.candidates : group.candidates.slice(0, ROWS_BEFORE_EXPANSION);
  const beyond = group.candidates.length - ROWS_BEFORE_EXPANSION;
  return (
    <div data-testid="candidate-group" className="rounded-lg border border-border">
      <div className={cn("flex items-center gap-2 border-b border-border px-3 py-1.5", allRegistered && "opacity-50")}>
        <TriStateBox
          state={groupCheckState(group, selected, registered)}
          disabled={allRegistered || busy}
          label={group.label}
          onChange={onToggleGroup}
        />
        <span className="min-w-0 flex-1 truncate text-sm font-semibold">{group.label}</span>
        <span className="rounded-sm bg-border px-1 text-[10px] text-text-muted">{group.candidates.length} projects</span>
        {allRegistered && <span className="rounded-sm bg-border px-1 text-[10px] text-text-muted">all registered</span>}
      </div>
      <div className="py-1">
        {shown.map((c) => (
          <CandidateRow
            key={c.id}
            candidate={c}
            detail={subPathInGroup(c, group.id)}
            selected={selected.has(c.id)}
            registered={registered.has(c.id)}
            busy={busy}
            onToggle={() => onToggle(c.id)}
          />
        ))}
        {beyond > 0 && (
          <button type="button" disabled={busy} onClick={onExpand} className="px-3 py-1 text-xs text-accent hover:underline disabled:opacity-50">
            {expanded ? "Show less" : `Show more (${beyond})`}
          </button>
        )}
      </div>
    </div>
  );
}
