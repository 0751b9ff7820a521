// Drives the built page in the system's Chromium with a scripted stand-in for the shell's global.
// Every command the page invokes comes here (to node) through one exposed function, so a test
// answers commands with plain functions, records the calls and emits events into the page.

import { createReadStream, existsSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize, resolve } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";

export const CHROMIUM_PATH = process.env.ORVEL_CHROMIUM ?? "/usr/bin/chromium";
export const PAGE_DIR = resolve(import.meta.dirname, "../.browser-dist");

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".md": "text/markdown; charset=utf-8",
};

/** Serves the built page on a free loopback port; unknown paths answer index.html like the shell. */
export async function servePage(dir = PAGE_DIR): Promise<{ url: string; close(): Promise<void> }> {
  if (!existsSync(join(dir, "index.html"))) throw new Error(`no built page in ${dir}; run the browser tests through npm run test:browser`);
  const server: Server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url ?? "/", "http://x").pathname);
    let file = normalize(join(dir, path));
    if (!file.startsWith(dir) || !existsSync(file) || statSync(file).isDirectory()) file = join(dir, "index.html");
    response.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
    createReadStream(file).pipe(response);
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise<void>((done) => server.close(() => done())),
  };
}

/** One browser and one page server for a test file; their getters work inside the tests. */
export function useBrowser(beforeAll: (fn: () => Promise<void>) => void, afterAll: (fn: () => Promise<void>) => void) {
  let browser: Browser | undefined;
  let server: Awaited<ReturnType<typeof servePage>> | undefined;
  beforeAll(async () => {
    server = await servePage();
    browser = await launchBrowser();
  });
  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });
  return {
    get browser() {
      return browser!;
    },
    get url() {
      return server!.url;
    },
  };
}

export async function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: CHROMIUM_PATH,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
}

export type Handler = (args: Record<string, unknown>) => unknown;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

// Runs inside the page before any of its scripts: the same members the shell installs.
function installStandIn(label: string | null): void {
  type Entry = { fn: (payload: unknown) => void };
  const handlers = new Map<string, Set<Entry>>();
  const dispatch = (name: string, payload: unknown) => {
    for (const entry of [...(handlers.get(name) ?? [])]) {
      try {
        entry.fn(payload);
      } catch (error) {
        console.error(error);
      }
    }
  };
  // As the shell does, what is sent before the page has named its events (its view mounted,
  // its listeners in place) is held and handed over when it does.
  let subscribed = false;
  const held: Array<[string, unknown]> = [];
  const deliver = (name: string, payload: unknown) => {
    if (subscribed) dispatch(name, payload);
    else held.push([name, payload]);
  };
  const answeredAt: Record<string, number> = {};
  const answered: Record<string, number> = {};
  (window as unknown as { __orvelAnsweredAt: Record<string, number> }).__orvelAnsweredAt = answeredAt;
  (window as unknown as { __orvelAnswered: Record<string, number> }).__orvelAnswered = answered;
  const bridge = (window as unknown as { __orvelStandIn(cmd: string, args: string): Promise<string> }).__orvelStandIn;
  (window as unknown as Record<string, unknown>).__ORVEL__ = {
    label: label ?? undefined,
    async invoke(cmd: string, args: Record<string, unknown>) {
      const answer = JSON.parse(await bridge(cmd, JSON.stringify(args ?? {}))) as { ok: boolean; value?: unknown; error?: string };
      // When each command's last answer reached the page, for the benchmarks.
      answeredAt[cmd] = performance.now();
      answered[cmd] = (answered[cmd] ?? 0) + 1;
      if (!answer.ok) throw new Error(answer.error);
      return answer.value ?? null;
    },
    listen(event: string, fn: (payload: unknown) => void) {
      const entry = { fn };
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(entry);
      return () => handlers.get(event)?.delete(entry);
    },
    emit(event: string, payload: unknown) {
      void bridge("__emit", JSON.stringify({ event, payload: payload ?? null }));
    },
    convertFileSrc(path: string) {
      return `/__file/${encodeURIComponent(path)}`;
    },
    subscribe() {
      if (subscribed) return;
      subscribed = true;
      for (const [name, payload] of held.splice(0)) dispatch(name, payload);
    },
    __dispatch: deliver,
    __dispatchBatch(list: Array<[string, unknown]>) {
      for (const [name, payload] of list) deliver(name, payload);
    },
  };
}

export class StandInShell {
  readonly calls: Call[] = [];
  readonly emitted: Array<{ event: string; payload: unknown }> = [];
  private readonly handlers = new Map<string, Handler>();
  private fallback: ((cmd: string, args: Record<string, unknown>) => unknown) | null = null;

  constructor(readonly page: Page) {}

  /** Answers every backend command without a handler of its own (a real backend behind the page). */
  handleRest(fallback: (cmd: string, args: Record<string, unknown>) => unknown): this {
    this.fallback = fallback;
    return this;
  }

  /** Answers `cmd` with the handler's value; a thrown error becomes the command's error text. */
  handle(cmd: string, handler: Handler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  callsOf(cmd: string): Array<Record<string, unknown>> {
    return this.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
  }

  async answer(cmd: string, argsText: string): Promise<string> {
    const args = JSON.parse(argsText) as Record<string, unknown>;
    if (cmd === "__emit") {
      this.emitted.push(args as { event: string; payload: unknown });
      return JSON.stringify({ ok: true, value: null });
    }
    this.calls.push({ cmd, args });
    const fallback = this.fallback;
    const handler = this.handlers.get(cmd) ?? (fallback && !cmd.startsWith("plugin:") ? (a: Record<string, unknown>) => fallback(cmd, a) : undefined);
    if (!handler) {
      // Shell operations succeed quietly; unknown backend commands fail as the table does.
      if (cmd.startsWith("plugin:")) return JSON.stringify({ ok: true, value: cmd === "plugin:window|scale_factor" ? 1 : null });
      return JSON.stringify({ ok: false, error: `Command ${cmd} not found` });
    }
    try {
      return JSON.stringify({ ok: true, value: (await handler(args)) ?? null });
    } catch (error) {
      return JSON.stringify({ ok: false, error: error instanceof Error ? error.message : String(error) });
    }
  }

  /** Broadcasts a backend event to the page. */
  async emit(event: string, payload?: unknown): Promise<void> {
    await this.page.evaluate(
      ([name, data]) => (window as unknown as { __ORVEL__: { __dispatch(n: string, p: unknown): void } }).__ORVEL__.__dispatch(name, data),
      [event, payload ?? null] as const,
    );
  }

  /**
   * Waits until every call of `cmd` made so far has had its answer taken by the page: a call is
   * recorded here before its answer travels back, so an event sent meanwhile could overtake it.
   */
  async waitForAnswers(cmd: string, timeoutMs = 10_000): Promise<void> {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const made = this.callsOf(cmd).length;
      const taken = await this.page.evaluate((name) => (window as unknown as { __orvelAnswered: Record<string, number> }).__orvelAnswered[name] ?? 0, cmd);
      if (taken >= made) return;
      if (Date.now() > deadline) throw new Error(`${cmd}: ${taken} of ${made} answers taken by the page`);
      await new Promise((done) => setTimeout(done, 20));
    }
  }

  /** Waits until `cmd` has been called `count` times in all. */
  async waitForCalls(cmd: string, count = 1, timeoutMs = 10_000): Promise<Array<Record<string, unknown>>> {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const found = this.callsOf(cmd);
      if (found.length >= count) return found;
      if (Date.now() > deadline) throw new Error(`${cmd} was called ${found.length} times, wanted ${count}`);
      await new Promise((done) => setTimeout(done, 20));
    }
  }
}

export interface OpenOptions {
  label?: string | null;
  width?: number;
  height?: number;
  colorScheme?: "light" | "dark";
  /** Called before the page loads, to install handlers. */
  setup?(shell: StandInShell): void;
}

/** Opens the page in a fresh context with the stand-in installed. */
export async function openPage(browser: Browser, url: string, options: OpenOptions = {}): Promise<{ page: Page; shell: StandInShell }> {
  const context = await browser.newContext({
    viewport: { width: options.width ?? 480, height: options.height ?? 640 },
    colorScheme: options.colorScheme ?? "light",
  });
  const page = await context.newPage();
  const shell = new StandInShell(page);
  options.setup?.(shell);
  const errors: string[] = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  await page.exposeFunction("__orvelStandIn", (cmd: string, args: string) => shell.answer(cmd, args));
  await page.addInitScript(installStandIn, options.label === undefined ? "popover" : options.label);
  await page.goto(url);
  return { page, shell };
}
