import { WindowHeader } from "./WindowHeader";

/** The `settings` window: the editor of one registered app. */
export function SettingsWindow() {
  return (
    <div className="flex h-full flex-col">
      <WindowHeader title="App settings" className="pl-20" />
    </div>
  );
}
