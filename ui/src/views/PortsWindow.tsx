export { PortsWindow } from "../features/ports/PortsWindow";
