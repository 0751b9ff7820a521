// The real backend behind the page: one `orvel-host` process on a temporary HOME, speaking its
// JSON lines, whose events are broadcast to every page opened on it as the desktop shell does.

import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import type { Browser, Page } from "playwright-core";
import { openPage, type OpenOptions, type StandInShell } from "../browser-tests/harness";

export const HOST_PATH = process.env.ORVEL_HOST ?? "";

export class HostBackend {
  readonly home = mkdtempSync(join(tmpdir(), "orvel-page-host-"));
  private readonly child: ChildProcessWithoutNullStreams;
  private nextId = 1;
  private readonly waiting = new Map<number, { resolve(value: unknown): void; reject(error: Error): void }>();
  private readonly shells: StandInShell[] = [];
  private readonly exited: Promise<void>;

  constructor(hostPath = HOST_PATH) {
    if (!hostPath) throw new Error("ORVEL_HOST names no orvel-host program");
    this.child = spawn(hostPath, [], { env: { ...process.env, HOME: this.home }, stdio: ["pipe", "pipe", "pipe"] });
    this.child.stderr.resume();
    this.exited = new Promise((done) => this.child.once("exit", () => done()));
    createInterface({ input: this.child.stdout }).on("line", (line) => this.take(line));
  }

  private take(line: string): void {
    let message: { id?: number; ok?: boolean; value?: unknown; error?: string; event?: string; payload?: unknown };
    try {
      message = JSON.parse(line);
    } catch {
      return;
    }
    if (typeof message.id === "number") {
      const waiter = this.waiting.get(message.id);
      this.waiting.delete(message.id);
      if (message.ok) waiter?.resolve(message.value ?? null);
      else waiter?.reject(new Error(message.error ?? "failed"));
    } else if (typeof message.event === "string") {
      for (const shell of this.shells) void shell.emit(message.event, message.payload).catch(() => {});
    }
  }

  call<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    const id = this.nextId++;
    return new Promise<T>((resolve, reject) => {
      this.waiting.set(id, { resolve: resolve as (value: unknown) => void, reject });
      this.child.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
    });
  }

  /** A page of the given window whose backend commands all go to this host. */
  async open(browser: Browser, url: string, options: OpenOptions = {}): Promise<{ page: Page; shell: StandInShell }> {
    const opened = await openPage(browser, url, {
      ...options,
      setup: (shell) => {
        shell.handleRest((cmd, args) => this.call(cmd, args));
        options.setup?.(shell);
      },
    });
    this.shells.push(opened.shell);
    return opened;
  }

  async stop(): Promise<void> {
    this.child.stdin.end();
    await this.exited;
    rmSync(this.home, { recursive: true, force: true });
  }
}
