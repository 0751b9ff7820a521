// One browser and one page server per test file, started before its tests and ended after them.

import { afterAll, beforeAll } from "vitest";
import type { Browser } from "playwright-core";
import { launchBrowser, servePage } from "./harness";

export interface BrowserSession {
  browser: Browser;
  url: string;
}

export function browserSession(): BrowserSession {
  const session = {} as BrowserSession;
  let server: Awaited<ReturnType<typeof servePage>> | undefined;
  beforeAll(async () => {
    server = await servePage();
    session.url = server.url;
    session.browser = await launchBrowser();
  });
  afterAll(async () => {
    await session.browser?.close();
    await server?.close();
  });
  return session;
}
