export { LogWindow } from "../features/logs/LogWindow";
