export { SettingsWindow } from "../features/settings/SettingsWindow";
