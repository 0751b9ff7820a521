import { forwardRef, type ButtonHTMLAttributes } from "react";
import { cn } from "../lib/cn";

export type ButtonVariant = "default" | "destructive" | "outline" | "ghost";
export type ButtonSize = "default" | "sm";

const BASE =
  "inline-flex items-center justify-center gap-1.5 whitespace-nowrap rounded-lg text-sm font-medium transition-colors " +
  "focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-accent/40 disabled:pointer-events-none";

/**
 * A filled button's colours. Hover darkens, so the label never gets paler than at rest; a disabled
 * one shows a neutral fill at full strength, because a faded fill under faded white text cannot be
 * read.
 */
export const FILLED = {
  accent: "bg-accent-fill text-white hover:brightness-90 disabled:bg-fill-disabled disabled:text-fill-disabled-text",
  success: "bg-success-fill text-white hover:brightness-90 disabled:bg-fill-disabled disabled:text-fill-disabled-text",
  danger: "bg-danger-fill text-white hover:brightness-90 disabled:bg-fill-disabled disabled:text-fill-disabled-text",
} as const;

const VARIANTS: Record<ButtonVariant, string> = {
  default: FILLED.accent,
  destructive: FILLED.danger,
  outline: "border border-border bg-transparent hover:bg-surface-strong disabled:opacity-50",
  ghost: "bg-transparent hover:bg-surface-strong disabled:opacity-50",
};

const SIZES: Record<ButtonSize, string> = {
  default: "h-9 px-4",
  sm: "h-8 px-3 text-xs",
};

export function buttonClass(variant: ButtonVariant = "default", size: ButtonSize = "default", className?: string): string {
  return cn(BASE, VARIANTS[variant], SIZES[size], className);
}

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = "default", size = "default", className, type = "button", ...props },
  ref,
) {
  return <button ref={ref} type={type} className={buttonClass(variant, size, className)} {...props} />;
});
