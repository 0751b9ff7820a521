// The add-app wizard: pick a folder, confirm the projects found in it, configure each one, and
// create them one after another.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { backendBridge } from "../../api/backendBridge";
import type { LauncherConfig, ProjectCandidate } from "../../api/types";
import { Button } from "../../components/Button";
import { Switch } from "../../components/Switch";
import { cn } from "../../lib/cn";
import { holdFocusWhileTyping, keysSettled, typedValues } from "../../lib/typedValues";
import { dialog, errorText } from "../../shell/shell";
import { IconPicker } from "../icons/IconPicker";
import { derivedIcon, projectIcon } from "../icons/iconValue";
import { PortConflictDialog, type PortConflict } from "../ports/PortConflictDialog";
import { CommandChoiceField } from "./CommandChoiceField";
import { FolderStep, WizardSheet } from "./WizardSheet";
import {
  allocationEnabled,
  applyInspection,
  autoPortHint,
  candidatePathLabel,
  forwardConflict,
  forwardLabel,
  groupForScanRoot,
  holderName,
  holderOf,
  newSetup,
  portList,
  portWarning,
  previewAutoPorts,
  setupsForBatch,
  setupValid,
  wizardCreateParams,
  wizardSteps,
  withTypedSetup,
  type CandidateSetup,
  type Setups,
} from "./wizardModel";

export interface AddAppWizardProps {
  open: boolean;
  config: LauncherConfig;
  onClose(): void;
  /** The popover refreshes after apps were created. */
  onCreated(): void;
}

const NOTHING_FOUND = "No package.json or Python project found in this folder.";

export function AddAppWizard({ open, config, onClose, onCreated }: AddAppWizardProps) {
  const [stepIndex, setStepIndex] = useState(0);
  const [folder, setFolder] = useState("");
  const [candidates, setCandidates] = useState<ProjectCandidate[]>([]);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [batch, setBatch] = useState<ProjectCandidate[]>([]);
  const [setups, setSetups] = useState<Setups>({});
  const setupsRef = useRef(setups);
  setupsRef.current = setups;
  const [icon, setIcon] = useState("");
  const [detecting, setDetecting] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [conflict, setConflict] = useState<PortConflict | null>(null);
  const generation = useRef(0);
  const configureRef = useRef<HTMLDivElement>(null);
  const settling = useRef(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  useEffect(() => {
    if (open) return;
    generation.current++;
    setStepIndex(0);
    setFolder("");
    setCandidates([]);
    setSelected(new Set());
    setBatch([]);
    setSetups({});
    setIcon("");
    setDetecting(false);
    setBusy(false);
    setError(null);
    setConflict(null);
  }, [open]);

  const enabled = allocationEnabled(config.portRegistry);
  const registeredPorts = useMemo(() => config.apps.map((a) => a.port), [config.apps]);
  const batchIds = useMemo(() => batch.map((c) => c.id), [batch]);
  const steps = wizardSteps(stepIndex, candidates, selected, batch);
  const index = stepIndex < steps.length ? stepIndex : 0;
  const step = steps[index];
  const isLast = index === steps.length - 1;
  const preview = useMemo(
    () =>
      batch.length === 0
        ? setups
        : previewAutoPorts({ batchIds, setups, registry: config.portRegistry, registeredPorts, allocationEnabled: enabled }),
    [batch.length, batchIds, setups, config.portRegistry, registeredPorts, enabled],
  );

  const scan = async (path: string) => {
    const target = path.trim();
    if (target === "") return;
    setError(null);
    setBusy(true);
    try {
      const found = await backendBridge.scanProjects(target);
      if (found.length === 0) throw new Error(NOTHING_FOUND);
      setCandidates(found);
      setSelected(new Set(found.map((c) => c.id)));
      const fileIcon = found.find((c) => c.icon?.trim().startsWith("file:"))?.icon?.trim();
      setIcon(fileIcon ?? derivedIcon(path));
      setBatch([]);
      setSetups({});
      setStepIndex(1);
      const ticket = ++generation.current;
      if (!fileIcon) {
        setDetecting(true);
        backendBridge
          .detectProjectIcon(path)
          .then(
            (answer) => {
              if (ticket !== generation.current) return;
              setIcon((current) => (current.trim().startsWith("file:") ? current : projectIcon(path, answer)));
            },
            () => {},
          )
          .finally(() => {
            if (ticket === generation.current) setDetecting(false);
          });
      }
    } catch (reason) {
      setError(reason instanceof Error && reason.message === NOTHING_FOUND ? `Error: ${NOTHING_FOUND}` : errorText(reason));
    } finally {
      setBusy(false);
    }
  };

  const chooseFolder = async () => {
    let picked: unknown;
    try {
      picked = await dialog.openFolder({ title: "Select project folder" });
    } catch {
      return;
    }
    if (typeof picked !== "string") return;
    setFolder(picked);
    await scan(picked);
  };

  const updateSetup = useCallback((id: string, change: Partial<CandidateSetup>) => {
    setSetups((all) => (all[id] ? { ...all, [id]: { ...all[id], ...change } } : all));
  }, []);

  // Port inspection of the configure page; an answer for inputs that changed since is dropped.
  const current = step.kind === "configure" ? step.candidate : null;
  const currentSetup = current ? setups[current.id] : undefined;
  const inspectKey = current && currentSetup ? [current.id, current.absolutePath, currentSetup.devCommand, currentSetup.startCommand] : null;
  const inspectKeyText = inspectKey ? JSON.stringify(inspectKey) : null;
  useEffect(() => {
    if (!inspectKey) return;
    const [id, path, dev, start] = inspectKey;
    let fresh = true;
    backendBridge.inspectProjectPort(path, dev, start).then(
      (info) => {
        if (!fresh) return;
        setSetups((all) => {
          const setup = all[id];
          if (!setup) return all;
          const next = applyInspection(setup, info);
          return next === setup ? all : { ...all, [id]: next };
        });
      },
      () => {},
    );
    return () => {
      fresh = false;
    };
    // The key text stands for the four inputs.
  }, [inspectKeyText]);

  const create = async (finalSetups: Setups) => {
    if (batch.length === 0) return;
    setError(null);
    setBusy(true);
    try {
      const iconValue = icon.trim() || derivedIcon(folder);
      const ports = previewAutoPorts({ batchIds, setups: finalSetups, registry: config.portRegistry, registeredPorts, allocationEnabled: enabled });
      const group = groupForScanRoot(folder, config.apps);
      for (const candidate of batch) {
        const setup = finalSetups[candidate.id];
        if (!setup) continue;
        await backendBridge.createApp(wizardCreateParams(candidate, setup, group, iconValue, ports[candidate.id]?.port ?? null));
      }
      onCreated();
      onClose();
    } catch (reason) {
      setError(errorText(reason));
    } finally {
      setBusy(false);
    }
  };

  const advance = (finalSetups: Setups) => {
    if (isLast) void create(finalSetups);
    else setStepIndex(index + 1);
  };

  const forward = async () => {
    if (step.kind === "confirm") {
      const chosen = candidates.filter((c) => selected.has(c.id));
      setBatch(chosen);
      setSetups((all) => setupsForBatch(chosen, all));
      setStepIndex(2);
      return;
    }
    if (step.kind !== "configure" || settling.current) return;
    setError(null);
    // The fields as they stand at the click: keys typed just before it may still be arriving.
    settling.current = true;
    const ticket = generation.current;
    await keysSettled();
    settling.current = false;
    // Closed or gone meanwhile: nothing to add.
    if (!alive.current || ticket !== generation.current) return;
    const latest = setupsRef.current;
    const typedSetups = withTypedSetup(latest, step.candidate.id, typedValues(configureRef.current));
    if (typedSetups !== latest) setSetups(typedSetups);
    const found = forwardConflict({
      candidateId: step.candidate.id,
      batchIds,
      setups: typedSetups,
      registry: config.portRegistry,
      registeredPorts,
      allocationEnabled: enabled,
      apps: config.apps,
      batch,
    });
    if (found) {
      setConflict(found);
      return;
    }
    advance(typedSetups);
  };

  const confirmConflict = (port: number) => {
    setConflict(null);
    if (step.kind !== "configure") return;
    const id = step.candidate.id;
    const next = { ...setups, [id]: { ...(setups[id] ?? newSetup(step.candidate)), autoPort: true, port } };
    setSetups(next);
    advance(next);
  };

  const back = () => {
    if (index === 0) {
      onClose();
      return;
    }
    setError(null);
    if (index === 2) setBatch([]);
    setStepIndex(Math.max(0, index - 1));
  };

  const stepValid = step.kind === "confirm" ? selected.size > 0 && candidates.some((c) => selected.has(c.id)) : step.kind === "configure" ? setupValid(currentSetup) : false;

  const footer = (
    <>
      <Button variant="outline" size="sm" disabled={busy} onClick={back}>
        {index === 0 ? "Cancel" : "Back"}
      </Button>
      {index === 0 ? (
        busy ? <span className="text-xs text-text-muted">Scanning…</span> : <span />
      ) : (
        <Button size="sm" disabled={busy || !stepValid} onMouseDown={holdFocusWhileTyping} onClick={() => void forward()}>
          {forwardLabel(busy, isLast, batch.length)}
        </Button>
      )}
    </>
  );

  return (
    <>
      <WizardSheet
        open={open}
        stepLine={`Add app · ${index + 1}/${steps.length}`}
        title={step.title}
        subtitle={step.kind === "configure" ? <span className="font-mono">{candidatePathLabel(step.candidate)}</span> : undefined}
        steps={steps.length}
        current={index}
        onClose={onClose}
        error={error}
        footer={footer}
      >
        {step.kind === "folder" && (
          <FolderStep label={busy ? "Scanning folder…" : "Choose local folder…"} busy={busy} folder={folder} onChoose={() => void chooseFolder()} />
        )}
        {step.kind === "confirm" && (
          <div>
            <h3 className="text-sm font-semibold">Project candidates</h3>
            <p className="mb-2 text-xs text-text-muted">
              Check the apps to add (Node.js or Python). You will configure each one in the next steps.
            </p>
            <ul className="space-y-1">
              {candidates.map((c) => {
                const on = selected.has(c.id);
                return (
                  <li key={c.id}>
                    <label className={cn("flex cursor-pointer items-start gap-2 rounded-lg border px-3 py-2", on ? "border-accent/50 bg-accent/10" : "border-border")}>
                      <input
                        type="checkbox"
                        checked={on}
                        disabled={busy}
                        onChange={() =>
                          setSelected((all) => {
                            const next = new Set(all);
                            if (next.has(c.id)) next.delete(c.id);
                            else next.add(c.id);
                            return next;
                          })
                        }
                        className="mt-0.5 accent-[var(--accent)]"
                      />
                      <span className="min-w-0">
                        <span className="block truncate text-sm font-medium">{c.name}</span>
                        <span className="block truncate font-mono text-[11px] text-text-muted">{candidatePathLabel(c)}</span>
                      </span>
                    </label>
                  </li>
                );
              })}
            </ul>
            <div className="mt-3">
              <IconPicker value={icon} projectPath={folder} autoDetect detecting={detecting} onDetectingChange={setDetecting} onChange={setIcon} />
            </div>
          </div>
        )}
        {step.kind === "configure" && currentSetup && (
          <ConfigurePage
            key={step.candidate.id}
            rootRef={configureRef}
            candidateId={step.candidate.id}
            setup={currentSetup}
            previewPort={preview[step.candidate.id]?.port ?? null}
            holder={(() => {
              const port = preview[step.candidate.id]?.port ?? null;
              const found = holderOf(portList(config.apps, batchIds, preview), step.candidate.id, port);
              return found ? holderName(found, { batch, apps: config.apps }) : null;
            })()}
            allocationOn={enabled}
            onChange={(change) => updateSetup(step.candidate.id, change)}
          />
        )}
      </WizardSheet>
      <PortConflictDialog conflict={conflict} onConfirm={confirmConflict} onCancel={() => setConflict(null)} />
    </>
  );
}

const COMMAND_FIELDS = [
  { role: "dev", label: "Dev command", description: "Command that starts the development server.", command: "devCommand", enabled: "devEnabled" },
  { role: "build", label: "Build command", description: "Command used for production builds.", command: "buildCommand", enabled: "buildEnabled" },
  { role: "start", label: "Start command", description: "Command that runs the built output.", command: "startCommand", enabled: "startEnabled" },
] as const;

function ConfigurePage({
  rootRef,
  candidateId,
  setup,
  previewPort,
  holder,
  allocationOn,
  onChange,
}: {
  rootRef: React.Ref<HTMLDivElement>;
  candidateId: string;
  setup: CandidateSetup;
  previewPort: number | null;
  holder: string | null;
  allocationOn: boolean;
  onChange(change: Partial<CandidateSetup>): void;
}) {
  const nameId = `wizard-name-${candidateId}`;
  return (
    <div ref={rootRef}>
      <label htmlFor={nameId} className="text-sm font-semibold">
        App name
      </label>
      <input
        id={nameId}
        data-field="name"
        autoFocus
        value={setup.name}
        placeholder="e.g. Kelvane"
        onChange={(event) => onChange({ name: event.target.value })}
        className="mt-1 w-full rounded-md border border-border bg-transparent px-2 py-1.5 text-sm outline-none focus:border-accent"
      />
      <div className="mt-4 flex items-start justify-between gap-3">
        <div>
          <div className="text-sm font-semibold">Auto port allocation</div>
          <div className="text-xs text-text-muted">{autoPortHint(setup, allocationOn)}</div>
        </div>
        <Switch
          checked={setup.autoPort}
          onCheckedChange={(on) => onChange({ autoPort: on })}
          label="Auto port allocation"
          disabled={setup.portCanApply === false}
        />
      </div>
      <label className="mt-3 block">
        <span className="text-xs font-medium text-text-muted">{setup.autoPort ? "Allocated port" : "Existing project port"}</span>
        <input
          type="number"
          readOnly
          disabled
          value={previewPort ?? ""}
          placeholder={setup.autoPort ? "allocating…" : "none"}
          className="mt-0.5 w-full rounded-md border border-border bg-transparent px-2 py-1 font-mono text-sm"
        />
      </label>
      {previewPort != null && holder != null && (
        <div role="status" className="mt-2 text-xs text-warning">
          {portWarning(previewPort, holder, setup.portCanApply !== false, allocationOn)}
        </div>
      )}
      {COMMAND_FIELDS.map((field) => (
        <CommandChoiceField
          key={field.role}
          field={field.command}
          label={field.label}
          description={field.description}
          options={setup.scripts[field.role]}
          value={setup[field.command]}
          onChange={(value) => onChange({ [field.command]: value })}
          enabled={setup[field.enabled]}
          onEnabledChange={(on) => onChange({ [field.enabled]: on })}
        />
      ))}
    </div>
  );
}
