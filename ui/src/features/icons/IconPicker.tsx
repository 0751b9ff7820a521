import { LoaderCircle } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { backendBridge } from "../../api/backendBridge";
import { Button } from "../../components/Button";
import { dialog } from "../../shell/shell";
import { AppIcon } from "./AppIcon";
import { derivedIcon, EMPTY_ICON_TEXT, fileIconValue, isFileIcon, projectIcon, randomIcon } from "./iconValue";

export const ICON_FILE_FILTERS = [
  { name: "Images", extensions: ["png", "jpg", "jpeg", "gif", "webp", "svg", "ico", "bmp", "icns", "tiff", "tif"] },
  { name: "All files", extensions: ["*"] },
];

export interface IconPickerProps {
  value: string;
  projectPath?: string | null;
  autoDetect?: boolean;
  /** When given, the caller owns the detecting state. */
  detecting?: boolean;
  onDetectingChange?(detecting: boolean): void;
  onChange(value: string): void;
}

export function IconPicker({ value, projectPath, autoDetect = false, detecting, onDetectingChange, onChange }: IconPickerProps) {
  const [ownDetecting, setOwnDetecting] = useState(false);
  const isDetecting = detecting ?? ownDetecting;
  const newest = useRef(0);
  const lastPath = useRef<string | null>(null);
  // Answers arrive after renders; they must see the value and callbacks of now, not of the call.
  const latest = useRef({ value, onChange, onDetectingChange, detecting });
  latest.current = { value, onChange, onDetectingChange, detecting };
  const path = projectPath?.trim() ?? "";
  const currentPath = useRef(path);
  currentPath.current = path;

  const setDetecting = (on: boolean) => {
    if (latest.current.onDetectingChange) latest.current.onDetectingChange(on);
    if (latest.current.detecting === undefined) setOwnDetecting(on);
  };

  const detect = (forced: boolean) => {
    const target = path;
    if (target === "") return;
    const ticket = ++newest.current;
    setDetecting(true);
    // An answer for a path the picker no longer shows, or overtaken by a newer detection, is dropped.
    const stale = () => ticket !== newest.current || target !== currentPath.current;
    const keepsFile = () => !forced && isFileIcon(latest.current.value);
    backendBridge
      .detectProjectIcon(target)
      .then(
        (answer) => {
          if (stale() || keepsFile()) return;
          latest.current.onChange(projectIcon(target, answer));
        },
        () => {
          if (stale() || keepsFile()) return;
          latest.current.onChange(derivedIcon(target));
        },
      )
      .finally(() => {
        if (ticket === newest.current) setDetecting(false);
      });
  };

  useEffect(() => {
    if (!autoDetect || path === "" || path === lastPath.current) return;
    lastPath.current = path;
    if (latest.current.detecting || isFileIcon(latest.current.value)) return;
    detect(false);
    // detect reads the rest through refs; only the path and the switch re-arm it
  }, [path, autoDetect]);

  const browse = async () => {
    const chosen = await dialog
      .openFile({ title: "Choose app icon", defaultPath: path || undefined, filters: ICON_FILE_FILTERS })
      .catch(() => null);
    if (chosen) latest.current.onChange(fileIconValue(chosen));
  };

  const shown = isDetecting ? "Detecting icon…" : value.trim() || EMPTY_ICON_TEXT;
  return (
    <div className="flex flex-col gap-1.5">
      <span className="text-xs font-medium text-text-muted">Icon</span>
      <div className="flex items-center gap-3 rounded-lg border border-border bg-surface p-2">
        <button
          type="button"
          title="Choose icon file"
          onClick={() => void browse()}
          className="flex size-10 shrink-0 items-center justify-center rounded-lg border border-border bg-surface-strong hover:border-accent"
        >
          <AppIcon value={value} className="size-8" iconClassName="size-6" textClassName="text-xl" />
        </button>
        <div className="min-w-0 flex-1">
          <div className="truncate font-mono text-xs" data-testid="icon-value">
            {shown}
          </div>
          <div className="text-[11px] text-text-muted">Click icon or browse — PNG, ICO, SVG, and more</div>
        </div>
      </div>
      <div className="flex flex-wrap gap-2">
        <Button variant="outline" size="sm" onClick={() => void browse()}>
          Browse file…
        </Button>
        <Button variant="outline" size="sm" disabled={isDetecting} onClick={() => latest.current.onChange(randomIcon(value))}>
          Random icon
        </Button>
        {path !== "" && (
          <Button variant="outline" size="sm" disabled={isDetecting} onClick={() => detect(true)}>
            {isDetecting ? (
              <>
                <LoaderCircle className="size-3.5 animate-spin" aria-hidden />
                Detecting…
              </>
            ) : (
              "Detect from project"
            )}
          </Button>
        )}
      </div>
    </div>
  );
}
