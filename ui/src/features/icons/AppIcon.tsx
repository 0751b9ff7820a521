import {
  AppWindow,
  Bot,
  Box,
  Brackets,
  Cloud,
  Code,
  Cpu,
  Database,
  FileCode,
  Flame,
  Folder,
  Gamepad2,
  GitBranch,
  Globe,
  Hammer,
  Hexagon,
  Layers,
  Monitor,
  Package,
  Palette,
  PanelsTopLeft,
  Puzzle,
  Rocket,
  Server,
  Sparkles,
  Terminal,
  Wrench,
  Zap,
  type LucideIcon,
} from "lucide-react";
import { memo, useState } from "react";
import { cn } from "../../lib/cn";
import { convertFileSrc } from "../../shell/shell";
import { EMPTY_ICON_TEXT, parseIconValue, type NamedIcon } from "./iconValue";

export const NAMED_ICON_COMPONENTS: Record<NamedIcon, LucideIcon> = {
  AppWindow,
  Bot,
  Box,
  Brackets,
  Cloud,
  Code,
  Cpu,
  Database,
  FileCode,
  Flame,
  Folder,
  Gamepad2,
  GitBranch,
  Globe,
  Hammer,
  Hexagon,
  Layers,
  Layout: PanelsTopLeft,
  Monitor,
  Package,
  Palette,
  Puzzle,
  Rocket,
  Server,
  Sparkles,
  Terminal,
  Wrench,
  Zap,
};

export interface AppIconProps {
  value: string | null | undefined;
  /** Size of the slot the icon sits in. */
  className?: string;
  /** Size of a file image inside the slot. */
  imageClassName?: string;
  /** Size of a named line icon inside the slot. */
  iconClassName?: string;
  /** Size of text icons (emoji). */
  textClassName?: string;
}

function FileImage({ path, className }: { path: string; className?: string }) {
  const [failed, setFailed] = useState(false);
  if (failed) return null;
  return (
    <img
      src={convertFileSrc(path)}
      alt=""
      draggable={false}
      onError={() => setFailed(true)}
      className={cn("size-full object-contain", className)}
    />
  );
}

export const AppIcon = memo(function AppIcon({ value, className, imageClassName, iconClassName, textClassName }: AppIconProps) {
  const icon = parseIconValue(value);
  let content;
  let textClass: string | undefined;
  switch (icon.kind) {
    case "file":
      // A new path gets a new image element, so an earlier load failure does not stick.
      content = <FileImage key={icon.path} path={icon.path} className={imageClassName} />;
      break;
    case "named": {
      const Icon = NAMED_ICON_COMPONENTS[icon.name];
      content = (
        <Icon
          data-icon={icon.name}
          aria-hidden
          className={cn("size-4 text-blue-600 dark:text-blue-400", iconClassName)}
          style={icon.rotation !== 0 ? { transform: `rotate(${icon.rotation}deg)` } : undefined}
        />
      );
      break;
    }
    default:
      // The text sits in the slot itself: a list shows many icons, and one element each is less to
      // style and lay out.
      content = icon.kind === "text" ? icon.text : EMPTY_ICON_TEXT;
      textClass = cn("text-sm leading-none", textClassName);
  }
  return <span className={cn("inline-flex shrink-0 items-center justify-center overflow-hidden", textClass, className)}>{content}</span>;
});
