// Desktop mode: the GTK shell serves the page at uvo://localhost/, defines
// window.__UVO_SHELL__ = {kind: "desktop", label} before any page script, answers
// POST uvo://localhost/__ipc/<command>, and pushes by calling window.__uvo_push(batch).

import { httpInvoke } from './http';
import type { InvokeBody, InvokeOptions, Push, Transport } from './types';

type WirePush =
  | { event: string; payload: unknown }
  | { channel: number; seq: number; message: unknown }
  | { channel: number; seq: number; bytes: string };

export function decodeBase64(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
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
