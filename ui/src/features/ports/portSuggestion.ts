// Proposes a free port near a wanted one, preferring the thousand-port band the other apps use.

export interface PortHolder {
  id: string;
  name: string;
  port: number | null;
}

const PORT_MIN = 1;
const PORT_MAX = 65535;
const FALLBACK_BAND = 3000;
const BAND_SPAN = 999;

export function otherAppPorts(apps: readonly PortHolder[], excludedId?: string | null): number[] {
  const ports: number[] = [];
  for (const app of apps) {
    if (app.id !== excludedId && app.port != null) ports.push(app.port);
  }
  return ports;
}

export function findPortConflict<T extends PortHolder>(
  port: number | null | undefined,
  apps: readonly T[],
  excludedId?: string | null,
): T | undefined {
  if (port == null) return undefined;
  return apps.find((app) => app.id !== excludedId && app.port === port);
}

function bandOf(port: number): number {
  return Math.floor(port / 1000) * 1000;
}

/** The band most taken ports fall in; a tie goes to the band met first. */
function busiestBand(taken: readonly number[], wanted: number): number {
  const counts = new Map<number, number>();
  let best = bandOf(wanted);
  let bestCount = 0;
  for (const port of taken) {
    const band = bandOf(port);
    const count = (counts.get(band) ?? 0) + 1;
    counts.set(band, count);
    if (count > bestCount) {
      best = band;
      bestCount = count;
    }
  }
  return best;
}

export function nearestFreePort(wanted: number, low: number, high: number, taken: ReadonlySet<number>): number | null {
  if (low > high) return null;
  const start = Math.min(high, Math.max(low, wanted));
  const reach = Math.max(start - low, high - start);
  for (let d = 0; d <= reach; d += 1) {
    const up = start + d;
    if (up <= high && !taken.has(up)) return up;
    const down = start - d;
    if (d > 0 && down >= low && !taken.has(down)) return down;
  }
  return null;
}

export function suggestPort(wanted: number, apps: readonly PortHolder[], excludedId?: string | null): number {
  const takenList = otherAppPorts(apps, excludedId);
  const taken = new Set(takenList);
  const band = busiestBand(takenList, wanted);
  return (
    nearestFreePort(wanted, Math.max(PORT_MIN, band), Math.min(PORT_MAX, band + BAND_SPAN), taken) ??
    nearestFreePort(wanted, FALLBACK_BAND, FALLBACK_BAND + BAND_SPAN, taken) ??
    nearestFreePort(wanted, PORT_MIN, PORT_MAX, taken) ??
    wanted
  );
}
