// Answers the page asked for before its script ran (the inline script in index.html), each
// taken once by the first caller that would otherwise ask for it.

import { errorText } from "../shell/shell";

declare global {
  interface Window {
    __ORVEL_EARLY__?: Record<string, Promise<unknown> | undefined>;
  }
}

/** The early answer of `cmd`, with the backend's text as a failure like `invoke`'s; null once taken or never asked. */
export function takeEarlyAnswer<T>(cmd: string): Promise<T> | null {
  const held = typeof window === "undefined" ? undefined : window.__ORVEL_EARLY__;
  const answer = held?.[cmd];
  if (!held || !answer) return null;
  delete held[cmd];
  return answer.then(
    (value) => value as T,
    (reason: unknown) => {
      throw errorText(reason);
    },
  );
}
