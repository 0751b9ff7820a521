// Script start: platform class, theme, error reports, the root view, then "ui-ready".

import { StrictMode, useEffect, type ReactNode } from "react";
import { viewEvents } from "./api/backendBridge";
import { createRoot, type Root } from "react-dom/client";
import { installErrorReports } from "./lib/errorReports";
import { startThemeSync } from "./lib/theme";
import { installDragRegions } from "./shell/dragRegion";
import { announceEvents, emit, windowLabel } from "./shell/shell";
import { UpdateProvider } from "./update/UpdateProvider";
import { loadRootView, type RootViewComponent } from "./views/RootView";

// A hidden WebKitGTK view fires no animation frames, and the popover starts hidden: without a
// bound, "ui-ready" would wait until something else had shown the window.
export const FRAME_WAIT_BOUND_MS = 100;

// The popover starts hidden, so it cannot paint before it is shown: it says "ui-ready" as soon as
// the backend's first state has come, or after this long when the backend is slow to answer. The
// render of that state is queued before the window can be shown, so the list, not "Loading…", is
// the first thing painted.
export const HIDDEN_READY_BOUND_MS = 500;

function nextFrame(win: Window): Promise<void> {
  return new Promise((resolve) => {
    const timer = win.setTimeout(resolve, FRAME_WAIT_BOUND_MS);
    win.requestAnimationFrame(() => {
      win.clearTimeout(timer);
      resolve();
    });
  });
}

/**
 * Names the view's events to the shell after the view's first render: a parent's effect runs
 * after its children's, so every listener the view sets up at mount is in place by then, and
 * what the shell held for the view (the "open-settings" of the show that loaded the page) finds
 * it.
 */
function EventsAnnounced({ label, children }: { label: string | null; children: ReactNode }) {
  useEffect(() => announceEvents(viewEvents(label)), [label]);
  return children;
}

export interface StartedPage {
  label: string | null;
  root: Root | null;
  /** Settles once "ui-ready" has been sent, or at once when this window sends none. */
  ready: Promise<void>;
  /** Unmounts the view and removes the page-wide listeners (the page itself never stops). */
  stop(): void;
}

export function startPage(win: Window = window): StartedPage {
  const doc = win.document;
  if (win.navigator.platform.toLowerCase().includes("mac")) {
    doc.documentElement.classList.add("platform-macos");
  }
  const stopTheme = startThemeSync(win);
  const stopErrorReports = installErrorReports(win);
  const stopDragRegions = installDragRegions(doc);

  const label = windowLabel();
  const container = doc.getElementById("root");
  let stateCame = () => {};
  const firstState = new Promise<void>((resolve) => (stateCame = resolve));
  let root: Root | null = null;
  let stopped = false;
  const render = (View: RootViewComponent) => {
    if (!container || stopped) return;
    root = createRoot(container);
    root.render(
      <StrictMode>
        <EventsAnnounced label={label}>
          <UpdateProvider label={label}>
            <View onFirstState={stateCame} />
          </UpdateProvider>
        </EventsAnnounced>
      </StrictMode>,
    );
  };
  // Another window's view is rendered only once its script has run: rendered before, its
  // listeners would be set up after the events were named, and what the shell held for the
  // window would find none.
  const view = loadRootView(label);
  const viewRendered = view instanceof Promise ? view.then(render) : Promise.resolve(render(view));

  let ready = viewRendered.catch((error: unknown) => {
    console.error("[orvel-launcher] the window's view failed to load", error);
  });
  if (label === "popover" || label === null) {
    const bound = new Promise<void>((resolve) => win.setTimeout(resolve, HIDDEN_READY_BOUND_MS));
    const rendered =
      doc.visibilityState === "hidden"
        ? Promise.race([firstState, bound])
        : nextFrame(win).then(() => nextFrame(win));
    ready = rendered
      .then(() => emit("ui-ready"))
      .catch(() => {});
  }
  return {
    label,
    get root() {
      return root;
    },
    ready,
    stop() {
      stopped = true;
      root?.unmount();
      stopDragRegions();
      stopErrorReports();
      stopTheme();
    },
  };
}
