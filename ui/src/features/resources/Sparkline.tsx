import { useId } from "react";
import { CHART_HEIGHT, CHART_WIDTH, sparklinePaths } from "./sparkline";

export function Sparkline({ samples, max, stroke, fill }: { samples: readonly number[]; max?: number | null; stroke: string; fill: string }) {
  // React ids carry characters that need escaping inside url(#...); keep only the plain ones.
  const gradientId = `sparkline-${useId().replace(/[^A-Za-z0-9_-]/g, "")}`;
  const paths = sparklinePaths(samples, max);
  return (
    <svg
      viewBox={`0 0 ${CHART_WIDTH} ${CHART_HEIGHT}`}
      preserveAspectRatio="none"
      className="pointer-events-none absolute inset-0 h-full w-full opacity-[0.72]"
      aria-hidden
      data-samples={samples.length}
    >
      <defs>
        <linearGradient id={gradientId} x1="0" y1="0" x2="0" y2="1">
          <stop offset="0%" stopColor={fill} stopOpacity={0.45} />
          <stop offset="100%" stopColor={fill} stopOpacity={0.05} />
        </linearGradient>
      </defs>
      {paths ? (
        <>
          <path d={paths.area} fill={`url(#${gradientId})`} />
          <path
            d={paths.line}
            fill="none"
            stroke={stroke}
            strokeWidth={1.5}
            strokeLinecap="round"
            strokeLinejoin="round"
            vectorEffect="non-scaling-stroke"
          />
        </>
      ) : null}
    </svg>
  );
}
