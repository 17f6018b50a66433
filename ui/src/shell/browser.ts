// Browser mode: the page is served by the back end on 127.0.0.1. The per-launch token comes in
// the address's fragment ("#token=..."); it is taken once, kept in memory only, and removed
// from the address bar. Calls are HTTP POSTs; pushes come on one streamed HTTP response per
// window (a page's receive path for a streamed fetch costs far less than for WebSocket messages,
// and terminal output is bounded by it); the window's WebSocket carries the answerless calls,
// and copies of the stream's small channel messages (a key's echo), which the browser hands over
// sooner than the stream's bytes: a channel takes whichever copy comes first by its numbering.

import { httpInvoke } from './http';
import type { InvokeBody, InvokeOptions, Push, Transport } from './types';

const RECONNECT_MS = 1000;

// Commands whose answer nobody waits for, sent on the push socket while it is open: terminal
// output waits for its acknowledgements, and a key's echo for the key, and one there costs far
// less than an HTTP call. The back end reads a socket message of at most SOCKET_CALL_BYTES; a
// longer one (a large paste) goes as an HTTP call.
const SOCKET_COMMANDS = new Set(['terminal_ack', 'terminal_write']);
const SOCKET_CALL_BYTES = 4096;
const socketEncoder = new TextEncoder();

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

function randomName(): string {
  const bytes = new Uint8Array(12);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

const headerDecoder = new TextDecoder();

/**
 * Splits one binary push: u32 LE header length, JSON header, then the bytes. The bytes are a
 * view into the frame, not a copy: terminal output arrives at tens of megabytes a second, and a
 * fresh buffer per frame costs the page's main thread a copy and new memory.
 */
export function decodeBinaryFrame(frame: ArrayBuffer | Uint8Array): Push | null {
  const view = frame instanceof Uint8Array ? frame : new Uint8Array(frame);
  if (view.byteLength < 4) return null;
  const length = new DataView(view.buffer, view.byteOffset, view.byteLength).getUint32(0, true);
  if (4 + length > view.byteLength) return null;
  const header = JSON.parse(headerDecoder.decode(view.subarray(4, 4 + length)));
  return { channel: header.channel, seq: header.seq, bytes: view.subarray(4 + length) };
}

/**
 * Cuts the push stream's bytes into frames (u32 LE length, then the frame), whatever the
 * chunks' boundaries. A frame inside one chunk is a view into it; one across chunks is gathered.
 */
export class FrameReader {
  private readonly head = new Uint8Array(4);
  private headFill = 0;
  private body: Uint8Array | null = null;
  private bodyFill = 0;

  feed(chunk: Uint8Array, take: (frame: Uint8Array) => void): void {
    let at = 0;
    while (at < chunk.length) {
      if (this.body === null) {
        let length: number;
        if (this.headFill === 0 && chunk.length - at >= 4) {
          length = readU32(chunk, at);
          at += 4;
          if (chunk.length - at >= length) {
            take(chunk.subarray(at, at + length));
            at += length;
            continue;
          }
        } else {
          while (this.headFill < 4 && at < chunk.length) this.head[this.headFill++] = chunk[at++];
          if (this.headFill < 4) return;
          this.headFill = 0;
          length = readU32(this.head, 0);
        }
        this.body = new Uint8Array(length);
        this.bodyFill = 0;
      }
      const part = Math.min(this.body.length - this.bodyFill, chunk.length - at);
      this.body.set(chunk.subarray(at, at + part), this.bodyFill);
      this.bodyFill += part;
      at += part;
      if (this.bodyFill === this.body.length) {
        const frame = this.body;
        this.body = null;
        take(frame);
      }
    }
  }
}

function readU32(bytes: Uint8Array, at: number): number {
  return (bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (bytes[at + 3] << 24)) >>> 0;
}

const textDecoder = new TextDecoder();

/** One frame of the push stream: 't' and a JSON push, 'b' and a binary one, or 'x': replaced. */
export function decodeStreamFrame(frame: Uint8Array): Push | 'replaced' | null {
  const kind = frame[0];
  if (kind === 0x74) return JSON.parse(textDecoder.decode(frame.subarray(1))) as Push;
  if (kind === 0x62) return decodeBinaryFrame(frame.subarray(1));
  if (kind === 0x78) return 'replaced';
  return null;
}

// The stream's frames read are confirmed on the socket at least this often, so the back end
// forgets them; a resumed stream starts after the last frame read.
const CONFIRM_BYTES = 1 << 20;
const CONFIRM_MS = 500;

export class BrowserTransport implements Transport {
  readonly kind = 'browser' as const;
  private socket: WebSocket | null = null;
  private socketOpened: Promise<void> = Promise.resolve();
  private streamOpened: Promise<void> = Promise.resolve();
  private sink: ((push: Push) => void) | null = null;
  // Frames read from the window's push stream since it started, and how many were confirmed.
  private streamed = 0;
  private confirmed = 0;
  private unconfirmedBytes = 0;
  private confirmTimer: ReturnType<typeof setTimeout> | null = null;
  // Names this page's socket and stream alike, so the back end copies to the socket of the page
  // that holds the stream and to no other.
  private readonly page = randomName();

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
    this.streamOpened = new Promise((resolve) => void this.openStream(false, resolve));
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
    const message = `${command}\n${JSON.stringify(body ?? {})}`;
    // At most three bytes of UTF-8 per UTF-16 unit: most messages need no count.
    if (message.length * 3 > SOCKET_CALL_BYTES && socketEncoder.encode(message).length > SOCKET_CALL_BYTES) return false;
    socket.send(message);
    return true;
  }

  private async invokeWhenOpen(command: string, body?: InvokeBody, options?: InvokeOptions): Promise<unknown> {
    // Channels and events made before the stream is up would lose their first pushes.
    await Promise.all([this.socketOpened, this.streamOpened]);
    if (this.sendOnSocket(command, body)) return null;
    return httpInvoke(
      { base: '', headers: () => ({ 'x-uvo-token': this.token, 'x-uvo-window': this.label }) },
      command,
      body,
      options,
    );
  }

  // Starts the window's stream afresh, or resumes it after the last frame read. `ready` is told
  // once it is up or could not be opened, so that calls are never held back for good.
  private async openStream(resume: boolean, ready?: () => void): Promise<void> {
    const from = resume ? `&from=${this.streamed}` : '';
    let response: Response | null = null;
    try {
      response = await fetch(`${this.origin}/__stream?window=${encodeURIComponent(this.label)}&page=${this.page}${from}`, {
        headers: { 'x-uvo-token': this.token },
        cache: 'no-store',
      });
    } catch {
      response = null;
    }
    ready?.();
    if (response?.status === 410) {
      // The back end gave the stream up (nothing confirmed for long): what it held is gone.
      void response.body?.cancel();
      return void this.openStream(false);
    }
    if (!response?.ok || !response.body) {
      void response?.body?.cancel();
      setTimeout(() => void this.openStream(resume), RECONNECT_MS);
      return;
    }
    if (!resume) this.streamed = this.confirmed = 0;
    this.unconfirmedBytes = 0;
    const reader = response.body.getReader();
    const frames = new FrameReader();
    let replaced = false;
    const take = (frame: Uint8Array) => {
      if (replaced) return;
      if (frame[0] === 0x78) {
        replaced = true;
        return;
      }
      // Counted before it is read: a frame that cannot be read is reported and passed, never
      // asked for again by a resume.
      this.streamed++;
      try {
        const push = decodeStreamFrame(frame);
        if (push && push !== 'replaced') this.sink?.(push);
      } catch (error) {
        setTimeout(() => {
          throw error;
        }, 0);
      }
    };
    try {
      while (!replaced) {
        const { done, value } = await reader.read();
        if (done) break;
        frames.feed(value, take);
        this.unconfirmedBytes += value.length;
        this.confirmSoon();
      }
    } catch {
      // The stream dropped: resumed below.
    }
    if (replaced) {
      void reader.cancel().catch(() => undefined);
      return;
    }
    setTimeout(() => void this.openStream(true), RECONNECT_MS);
  }

  private confirmSoon(): void {
    if (this.unconfirmedBytes >= CONFIRM_BYTES) return this.confirm();
    this.confirmTimer ??= setTimeout(() => this.confirm(), CONFIRM_MS);
  }

  private confirm(): void {
    if (this.confirmTimer !== null) clearTimeout(this.confirmTimer);
    this.confirmTimer = null;
    if (this.streamed === this.confirmed || this.socket?.readyState !== WebSocket.OPEN) return;
    this.socket.send(`push_seen\n${this.streamed}`);
    this.confirmed = this.streamed;
    this.unconfirmedBytes = 0;
  }

  private open(): void {
    const url = `${this.origin.replace(/^http/, 'ws')}/__ws?window=${encodeURIComponent(this.label)}&pushes=stream&page=${this.page}`;
    const socket = new WebSocket(url, ['uvo', `uvo-token.${this.token}`]);
    socket.binaryType = 'arraybuffer';
    this.socket = socket;
    socket.addEventListener('message', (event) => {
      // A copy of a channel's message that the stream brings too: never counted as read.
      try {
        const push =
          typeof event.data === 'string' ? (JSON.parse(event.data) as Push) : decodeBinaryFrame(event.data as ArrayBuffer);
        if (push && 'channel' in push) this.sink?.(push);
      } catch (error) {
        setTimeout(() => {
          throw error;
        }, 0);
      }
    });
    this.socketOpened = new Promise((resolve) => {
      socket.addEventListener('open', () => resolve(), { once: true });
      // A socket that cannot open must not hold every call back: calls still go through.
      socket.addEventListener('close', () => resolve(), { once: true });
    });
    socket.addEventListener('close', () => {
      if (this.socket === socket) setTimeout(() => this.open(), RECONNECT_MS);
    });
  }
}
