// Formatting shared by every view.

const KIB = 1024;
const MIB = 1024 * 1024;

export function formatBytes(bytes: number): string {
  if (bytes < KIB) return `${bytes} B`;
  if (bytes < MIB) return `${(bytes / KIB).toFixed(0)} KB`;
  const mib = bytes / MIB;
  if (mib >= 1024) return `${(mib / 1024).toFixed(1)} GB`;
  return `${mib.toFixed(1)} MB`;
}

export function formatPercent(value: number): string {
  return `${value.toFixed(1)}%`;
}

// Control sequences (ESC [ parameters, intermediates, final byte), operating-system commands
// (ESC ] ... BEL or ESC \), then any other escape with its one following character.
const CONTROL_SEQUENCE = /\x1b\[[\x30-\x3f]*[\x20-\x2f]*[\x40-\x7e]/g;
const OS_COMMAND = /\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)/g;
const OTHER_ESCAPE = /\x1b[\s\S]?/g;

export function stripTerminalCodes(text: string): string {
  return text
    .replace(OS_COMMAND, "")
    .replace(CONTROL_SEQUENCE, "")
    .replace(OTHER_ESCAPE, "")
    .replace(/\r/g, "");
}
