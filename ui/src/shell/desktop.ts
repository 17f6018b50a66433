// Desktop mode: the GTK shell serves the page at uvo://localhost/, defines
// window.__UVO_SHELL__ = {kind: "desktop", label, absentFonts} before any page script, answers
// POST uvo://localhost/__ipc/<command>, and pushes by calling window.__uvo_push(batch).

import { httpInvoke } from './http';
import type { InvokeBody, InvokeOptions, Push, Transport } from './types';

type WirePush =
  | { event: string; payload: unknown }
  | { channel: number; seq: number; message: unknown }
  | { channel: number; seq: number; bytes: string };

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
// For each place in a group of four characters, each character code's six bits already shifted
// to that place; -1 outside the alphabet, so that one OR of the four tells a bad group.
const PLACED = [18, 12, 6, 0].map((shift) => {
  const table = new Int32Array(256).fill(-1);
  for (let i = 0; i < ALPHABET.length; i++) table[ALPHABET.charCodeAt(i)] = i << shift;
  return table;
});

/**
 * Padded standard base64 (what the native side writes) to bytes in one pass: four characters to
 * three bytes through the tables, with no binary string in between. Throws on any other text.
 */
export function decodeBase64ByTable(text: string): Uint8Array {
  const fail = (): never => {
    throw new Error('base64: not padded standard base64');
  };
  if (text.length % 4 !== 0) fail();
  const pad = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
  const bytes = new Uint8Array((text.length / 4) * 3 - pad);
  const whole = pad ? text.length - 4 : text.length;
  const [t0, t1, t2, t3] = PLACED;
  let at = 0;
  for (let i = 0; i < whole; i += 4) {
    const c0 = text.charCodeAt(i), c1 = text.charCodeAt(i + 1), c2 = text.charCodeAt(i + 2), c3 = text.charCodeAt(i + 3);
    // A code past the tables reads as undefined, which an OR takes for 0.
    if ((c0 | c1 | c2 | c3) > 255) fail();
    const n = t0[c0] | t1[c1] | t2[c2] | t3[c3];
    if (n < 0) fail();
    bytes[at] = n >> 16;
    bytes[at + 1] = n >> 8;
    bytes[at + 2] = n;
    at += 3;
  }
  if (pad) {
    const c0 = text.charCodeAt(whole), c1 = text.charCodeAt(whole + 1), c2 = text.charCodeAt(whole + 2);
    if ((c0 | c1 | c2) > 255) fail();
    const n = t0[c0] | t1[c1] | (pad === 1 ? t2[c2] : 0);
    if (n < 0) fail();
    bytes[at] = n >> 16;
    if (pad === 1) bytes[at + 1] = n >> 8;
  }
  return bytes;
}

// The engine's own decoder where it has one (WebKitGTK and Chromium do), the table otherwise.
const fromBase64 = (Uint8Array as unknown as { fromBase64?: (text: string) => Uint8Array }).fromBase64;

/** The bytes of a push from the native side. */
export function decodeBase64(text: string): Uint8Array {
  return fromBase64 ? fromBase64.call(Uint8Array, text) : decodeBase64ByTable(text);
}

export function fromWire(push: WirePush): Push {
  if ('bytes' in push) return { channel: push.channel, seq: push.seq, bytes: decodeBase64(push.bytes) };
  return push;
}

export class DesktopTransport implements Transport {
  readonly kind = 'desktop' as const;

  constructor(
    readonly label: string,
    private readonly target: Window & { __uvo_push?: (batch: WirePush[]) => void },
  ) {}

  connect(sink: (push: Push) => void): void {
    this.target.__uvo_push = (batch) => {
      for (const push of batch) sink(fromWire(push));
    };
  }

  invoke(command: string, body?: InvokeBody, options?: InvokeOptions): Promise<unknown> {
    return httpInvoke({ base: 'uvo://localhost', headers: () => ({ 'x-uvo-window': this.label }) }, command, body, options);
  }
}
