// Paths of a card's chart in a 120 x 40 box that the card stretches.

export const CHART_WIDTH = 120;
export const CHART_HEIGHT = 40;
const MARGIN = CHART_HEIGHT * 0.08;
const DRAW_HEIGHT = CHART_HEIGHT - 2 * MARGIN;
// Any positive value stays visible above the baseline.
const MIN_VISIBLE_FRACTION = 0.06;

export interface SparklinePaths {
  line: string;
  area: string;
}

export function sampleFraction(value: number, scaleMax: number): number {
  const fraction = Math.min(1, Math.max(0, value / scaleMax));
  return value > 0 ? Math.max(fraction, MIN_VISIBLE_FRACTION) : fraction;
}

export function scaleMaximum(samples: readonly number[], max?: number | null): number {
  const base = max ?? (samples.length > 0 ? Math.max(...samples) : 0);
  return Math.max(base, 0.001);
}

const fixed = (n: number) => n.toFixed(2);

/** Null draws an empty chart. */
export function sparklinePaths(samples: readonly number[], max?: number | null): SparklinePaths | null {
  if (samples.length === 0) return null;
  const drawn = samples.length === 1 ? [samples[0], samples[0]] : samples;
  const scaleMax = scaleMaximum(drawn, max);
  const last = drawn.length - 1;
  const points = drawn.map((value, i) => {
    const x = (i * CHART_WIDTH) / last;
    const y = CHART_HEIGHT - MARGIN - sampleFraction(value, scaleMax) * DRAW_HEIGHT;
    return `${fixed(x)},${fixed(y)}`;
  });
  const line = `M${points.join(" L")}`;
  const area = `M${fixed(0)},${fixed(CHART_HEIGHT)} L${points.join(" L")} L${fixed(CHART_WIDTH)},${fixed(CHART_HEIGHT)} Z`;
  return { line, area };
}
