import { createContext, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { isInsideShell, processControl, updater } from "../shell/shell";
import { createUpdateController, IDLE_UPDATE, type UpdateController, type UpdateSnapshot } from "./updateController";

export interface UpdateState extends UpdateSnapshot {
  restartToUpdate(): void;
}

const UpdateContext = createContext<UpdateState>({ ...IDLE_UPDATE, restartToUpdate: () => {} });

export function useUpdateState(): UpdateState {
  return useContext(UpdateContext);
}

/** Wraps every view; checks for updates only in the popover window inside the shell. */
export function UpdateProvider({ label, children }: { label: string | null; children: ReactNode }) {
  const [snapshot, setSnapshot] = useState<UpdateSnapshot>(IDLE_UPDATE);
  const controllerRef = useRef<UpdateController | null>(null);
  const active = label === "popover" && isInsideShell();

  useEffect(() => {
    if (!active) return;
    const controller = createUpdateController(
      {
        check: (timeoutMs) => updater.check(timeoutMs),
        downloadAndInstall: (onEvent) => updater.downloadAndInstall(onEvent),
        relaunch: () => processControl.relaunch(),
      },
      setSnapshot,
    );
    controllerRef.current = controller;
    controller.start();
    return () => {
      controller.stop();
      controllerRef.current = null;
    };
  }, [active]);

  const value = useMemo<UpdateState>(
    () => ({
      ...snapshot,
      restartToUpdate: () => {
        void controllerRef.current?.restartToUpdate();
      },
    }),
    [snapshot],
  );
  return <UpdateContext.Provider value={value}>{children}</UpdateContext.Provider>;
}
