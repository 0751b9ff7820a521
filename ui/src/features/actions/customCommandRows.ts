// The custom commands dialog's rows: package scripts offered as shortcuts, matched against the
// saved commands by command text, and the list that a save sends back.

import type { AppEntry, CustomCommand, ScriptRecommendation } from "../../api/types";

export interface RecommendationRow {
  key: string;
  label: string;
  command: string;
  enabled: boolean;
  savedId: string | null;
}

export interface CustomRow {
  id: string;
  label: string;
  command: string;
}

export interface DialogRows {
  recommendations: RecommendationRow[];
  custom: CustomRow[];
}

export function buildDialogRows(
  app: Pick<AppEntry, "devCommand" | "buildCommand" | "startCommand" | "customCommands">,
  recommendations: readonly ScriptRecommendation[],
): DialogRows {
  const ownCommands = new Set([app.devCommand, app.buildCommand, app.startCommand]);
  const offered = recommendations.filter((rec) => !ownCommands.has(rec.command));
  const saved = app.customCommands ?? [];
  const rows = offered.map((rec): RecommendationRow => {
    const match = saved.find((command) => command.command === rec.command);
    return match
      ? { key: rec.key, label: match.label, command: match.command, enabled: true, savedId: match.id }
      : { key: rec.key, label: rec.key, command: rec.command, enabled: false, savedId: null };
  });
  const offeredCommands = new Set(offered.map((rec) => rec.command));
  const custom = saved
    .filter((command) => !offeredCommands.has(command.command))
    .map((command) => ({ id: command.id, label: command.label, command: command.command }));
  return { recommendations: rows, custom };
}

/** Enabled shortcuts first, then custom rows; blank ones dropped, and a repeated command kept once. */
export function commandsToSave(rows: DialogRows, newId: () => string): CustomCommand[] {
  const filled = (row: { label: string; command: string }) => row.label.trim() !== "" && row.command.trim() !== "";
  const list: CustomCommand[] = [
    ...rows.recommendations
      .filter((row) => row.enabled && filled(row))
      .map((row) => ({ id: row.savedId ?? newId(), label: row.label.trim(), command: row.command.trim() })),
    ...rows.custom.filter(filled).map((row) => ({ id: row.id, label: row.label.trim(), command: row.command.trim() })),
  ];
  const seen = new Set<string>();
  return list.filter((entry) => {
    if (seen.has(entry.command)) return false;
    seen.add(entry.command);
    return true;
  });
}

/** The field name a row's text input carries, so a save can read what it holds at the click. */
export function rowField(section: "recommendation" | "custom", index: number, part: "label" | "command"): string {
  return `${section}.${index}.${part}`;
}

/** The rows with the texts their fields hold now (`typed`, by `rowField` name). */
export function rowsWithTyped(rows: DialogRows, typed: Map<string, string>): DialogRows {
  const take = <T extends { label: string; command: string }>(section: "recommendation" | "custom", row: T, index: number): T => ({
    ...row,
    label: typed.get(rowField(section, index, "label")) ?? row.label,
    command: typed.get(rowField(section, index, "command")) ?? row.command,
  });
  return {
    recommendations: rows.recommendations.map((row, index) => take("recommendation", row, index)),
    custom: rows.custom.map((row, index) => take("custom", row, index)),
  };
}
