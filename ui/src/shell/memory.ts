// A transport that answers from functions in memory: the page's stand-in when it runs without
// any shell in development, and the tests' way to watch what the facade sends. A shipped page
// never uses it (see index.ts).

import type { InvokeBody, InvokeOptions, Push, ShellKind, Transport } from './types';

export interface Call {
  command: string;
  body: InvokeBody;
  headers: Record<string, string>;
}

export type Handler = (call: Call) => unknown;

export class MemoryTransport implements Transport {
  readonly calls: Call[] = [];
  private readonly handlers = new Map<string, Handler>();
  private sink: ((push: Push) => void) | null = null;

  constructor(
    readonly label = 'main',
    readonly kind: ShellKind = 'memory',
  ) {}

  /** Answers `command` with `handler` (its result, or its thrown value as the failure). */
  on(command: string, handler: Handler): this {
    this.handlers.set(command, handler);
    return this;
  }

  connect(sink: (push: Push) => void): void {
    this.sink = sink;
  }

  /** Delivers a push as if the back end had sent it. */
  push(push: Push): void {
    this.sink?.(push);
  }

  async invoke(command: string, body: InvokeBody = {}, options: InvokeOptions = {}): Promise<unknown> {
    const call = { command, body, headers: options.headers ?? {} };
    this.calls.push(call);
    const handler = this.handlers.get(command);
    if (!handler) throw `Command ${command} not found`;
    return handler(call);
  }
}

/** A shipped page opened outside the shell: nothing is sent and nothing is saved. */
export class NoShellTransport implements Transport {
  readonly kind = 'none' as const;
  readonly label = 'main';
  static readonly outside = 'Uvo Rudi is not running: this page works only inside the application';
  // The token lives in the page's memory only, so a reloaded browser-mode page has none.
  static readonly tokenless = 'This page has no access token: open the address that uvo-rudi --browser printed';

  constructor(readonly message = NoShellTransport.outside) {}

  connect(): void {}

  invoke(): Promise<unknown> {
    return Promise.reject(this.message);
  }
}
