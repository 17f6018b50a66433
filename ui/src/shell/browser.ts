// Browser mode: the page is served by the back end on 127.0.0.1. The per-launch token comes in
// the address's fragment ("#token=..."); it is taken once, kept in memory only, and removed
// from the address bar. Calls are HTTP POSTs; pushes come over one WebSocket per window.

import { httpInvoke } from './http';
import type { InvokeBody, InvokeOptions, Push, Transport } from './types';

const RECONNECT_MS = 1000;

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

/** Splits one binary WebSocket frame: u32 LE header length, JSON header, then the bytes. */
export function decodeBinaryFrame(frame: ArrayBuffer): Push | null {
  if (frame.byteLength < 4) return null;
  const length = new DataView(frame).getUint32(0, true);
  if (4 + length > frame.byteLength) return null;
  const header = JSON.parse(new TextDecoder().decode(new Uint8Array(frame, 4, length)));
  return { channel: header.channel, seq: header.seq, bytes: new Uint8Array(frame.slice(4 + length)) };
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

  async invoke(command: string, body?: InvokeBody, options?: InvokeOptions): Promise<unknown> {
    // Channels and events made before the socket is up would lose their first pushes.
    await this.opened;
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
