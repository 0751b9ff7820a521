import { describe, expect, it, vi } from "vitest";
import { installErrorReports } from "../src/lib/errorReports";

function rejectionEvent(reason: unknown): Event {
  const event = new Event("unhandledrejection");
  Object.defineProperty(event, "reason", { value: reason });
  return event;
}

describe("error reports", () => {
  it("reports uncaught errors with the error object, or the message when there is none", () => {
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
    const uninstall = installErrorReports(window);
    const boom = new TypeError("x is undefined");
    window.dispatchEvent(new ErrorEvent("error", { error: boom, message: "x is undefined" }));
    window.dispatchEvent(new ErrorEvent("error", { message: "Script error." }));
    uninstall();
    expect(consoleError.mock.calls).toEqual([
      ["[orvel-launcher] uncaught error", boom],
      ["[orvel-launcher] uncaught error", "Script error."],
    ]);
  });

  it("reports unhandled rejections with their reason, until uninstalled", () => {
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
    const uninstall = installErrorReports(window);
    window.dispatchEvent(rejectionEvent("Command get_config not found"));
    uninstall();
    window.dispatchEvent(rejectionEvent("after uninstall"));
    expect(consoleError.mock.calls).toEqual([["[orvel-launcher] unhandled rejection", "Command get_config not found"]]);
  });
});
