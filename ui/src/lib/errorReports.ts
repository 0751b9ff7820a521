// Failures nobody handles end up on the console under the product's prefix, so a report from
// any of the four windows can be told apart from WebKit's own messages.

export function installErrorReports(target: Window = window): () => void {
  const onError = (event: ErrorEvent) => {
    console.error("[orvel-launcher] uncaught error", event.error ?? event.message);
  };
  const onRejection = (event: PromiseRejectionEvent) => {
    console.error("[orvel-launcher] unhandled rejection", event.reason);
  };
  target.addEventListener("error", onError);
  target.addEventListener("unhandledrejection", onRejection);
  return () => {
    target.removeEventListener("error", onError);
    target.removeEventListener("unhandledrejection", onRejection);
  };
}
