// The shape of the global the shell installs, and an in-page stand-in with the same behaviour for
// a plain browser and the tests.

export type EventHandler = (payload: unknown) => void;

export interface ShellGlobal {
  label?: unknown;
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: EventHandler): () => void;
  /** Names the events this view takes, once its listeners are set up (absent in older shells). */
  subscribe?(events: readonly string[]): void;
  emit(event: string, payload?: unknown): void | Promise<void>;
  convertFileSrc(path: string): string;
  __dispatch(name: string, payload?: unknown): void;
  __dispatchBatch(list: ReadonlyArray<readonly [string, unknown]>): void;
}

export type CommandHandler = (args: Record<string, unknown>) => unknown;

export interface FakeShellOptions {
  label?: unknown;
  /** Answers by command or shell operation name; a thrown value or rejection becomes the error. */
  commands?: Record<string, CommandHandler>;
}

export interface FakeShell extends ShellGlobal {
  readonly calls: Array<{ cmd: string; args: Record<string, unknown> }>;
  readonly emitted: Array<{ event: string; payload: unknown }>;
  readonly subscribed: string[][];
  handle(cmd: string, handler: CommandHandler): void;
  listenerCount(event: string): number;
}

export function createFakeShell(options: FakeShellOptions = {}): FakeShell {
  const commands = new Map(Object.entries(options.commands ?? {}));
  const listeners = new Map<string, Set<{ handler: EventHandler }>>();
  const calls: FakeShell["calls"] = [];
  const emitted: FakeShell["emitted"] = [];
  const subscribed: FakeShell["subscribed"] = [];

  const dispatch = (name: string, payload?: unknown) => {
    const set = listeners.get(name);
    if (!set) return;
    // A copy, so a handler that unsubscribes (or subscribes) does not disturb this round.
    for (const entry of [...set]) {
      try {
        entry.handler(payload);
      } catch (error) {
        console.error(error);
      }
    }
  };

  return {
    label: options.label,
    calls,
    emitted,
    subscribed,
    async invoke(cmd, args) {
      // A copy through JSON, as the real bridge serialises the arguments.
      const sent = JSON.parse(JSON.stringify(args ?? {})) as Record<string, unknown>;
      calls.push({ cmd, args: sent });
      const handler = commands.get(cmd);
      if (!handler) throw new Error(`Command ${cmd} not found`);
      return await handler(sent);
    },
    listen(event, handler) {
      const entry = { handler };
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(entry);
      return () => {
        listeners.get(event)?.delete(entry);
      };
    },
    subscribe(events) {
      subscribed.push([...events]);
    },
    emit(event, payload) {
      emitted.push({ event, payload });
    },
    convertFileSrc(path) {
      return `orvel-file://localhost/${encodeURIComponent(path)}`;
    },
    __dispatch: dispatch,
    __dispatchBatch(list) {
      for (const [name, payload] of list) dispatch(name, payload);
    },
    handle(cmd, handler) {
      commands.set(cmd, handler);
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0;
    },
  };
}
