// Browser mode: the page is served by the back end on 127.0.0.1. The per-launch token comes in
// the address's fragment ("#token=..."); it is taken once, kept in memory only, and removed
// from the address bar. Calls are HTTP POSTs; pushes come over one WebSocket per window.

import { httpInvoke } from './http';
import type { InvokeBody, InvokeOptions, Push, Transport } from './types';

const RECONNECT_MS = 1000;

// Commands whose answer nobody waits for, sent on the push socket while it is open: terminal
// output waits for its acknowledgements, and one there costs far less than an HTTP call.
const SOCKET_COMMANDS = new Set(['terminal_ack']);

/** Takes "token" out of a fragment such as "#token=abc&x=1"; answers the token and the rest. */
export function takeToken(hash: string): { token: string | null; rest: string } {
  const params = new URLSearchParams(hash.replace(/^#/, ''));
  const token = params.get('token');
  params.delete('token');
  const rest = params.toString();
  return { token: token || null, rest: rest ? `#${rest}` : '' };
}

/** The window label of a browser page: "?window=<label>", else "main". */
export function labelFromSearch(search: string): string {
  return new URLSearchParams(search).get('window') || 'main';
}

const headerDecoder = new TextDecoder();

/**
 * Splits one binary WebSocket frame: u32 LE header length, JSON header, then the bytes. The
 * bytes are a view into the frame, not a copy: terminal output arrives at tens of megabytes a
 * second, and a fresh buffer per frame costs the page's main thread a copy and new memory.
 */
export function decodeBinaryFrame(frame: ArrayBuffer): Push | null {
  if (frame.byteLength < 4) return null;
  const length = new DataView(frame).getUint32(0, true);
  if (4 + length > frame.byteLength) return null;
  const header = JSON.parse(headerDecoder.decode(new Uint8Array(frame, 4, length)));
  return { channel: header.channel, seq: header.seq, bytes: new Uint8Array(frame, 4 + length) };
}

export class BrowserTransport implements Transport {
  readonly kind = 'browser' as const;
  private socket: WebSocket | null = null;
  private opened: Promise<void> = Promise.resolve();
  private sink: ((push: Push) => void) | null = null;

  constructor(
    readonly label: string,
    private readonly token: string,
    private readonly origin: string,
  ) {}

  /** The address of another page of this back end, carrying the token as a printed address does. */
  pageAddress(path: string): string {
    return `${this.origin}${path}#token=${encodeURIComponent(this.token)}`;
  }

  connect(sink: (push: Push) => void): void {
    this.sink = sink;
    this.open();
  }

  invoke(command: string, body?: InvokeBody, options?: InvokeOptions): Promise<unknown> {
    // Sent at once when the socket is open, not after a wait: the emulator acknowledges output
    // from inside its parsing task, and a send queued behind that task would hold the output
    // back until the task ends.
    if (this.sendOnSocket(command, body)) return Promise.resolve(null);
    return this.invokeWhenOpen(command, body, options);
  }

  private sendOnSocket(command: string, body?: InvokeBody): boolean {
    const socket = this.socket;
    if (!SOCKET_COMMANDS.has(command) || socket?.readyState !== WebSocket.OPEN || body instanceof Uint8Array) return false;
    socket.send(`${command}\n${JSON.stringify(body ?? {})}`);
    return true;
  }

  private async invokeWhenOpen(command: string, body?: InvokeBody, options?: InvokeOptions): Promise<unknown> {
    // Channels and events made before the socket is up would lose their first pushes.
    await this.opened;
    if (this.sendOnSocket(command, body)) return null;
    return httpInvoke(
      { base: '', headers: () => ({ 'x-uvo-token': this.token, 'x-uvo-window': this.label }) },
      command,
      body,
      options,
    );
  }

  private open(): void {
    const url = `${this.origin.replace(/^http/, 'ws')}/__ws?window=${encodeURIComponent(this.label)}`;
    const socket = new WebSocket(url, ['uvo', `uvo-token.${this.token}`]);
    socket.binaryType = 'arraybuffer';
    this.socket = socket;
    this.opened = new Promise((resolve) => {
      socket.addEventListener('open', () => resolve(), { once: true });
      // A socket that cannot open must not hold every call back: calls still go through.
      socket.addEventListener('close', () => resolve(), { once: true });
    });
    socket.addEventListener('message', (message) => {
      const push =
        typeof message.data === 'string' ? (JSON.parse(message.data) as Push) : decodeBinaryFrame(message.data);
      if (push) this.sink?.(push);
    });
    socket.addEventListener('close', () => {
      if (this.socket === socket) setTimeout(() => this.open(), RECONNECT_MS);
    });
  }
}
