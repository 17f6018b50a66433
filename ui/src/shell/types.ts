// The shapes that cross the bridge, as the page sees them, and the interface every transport
// (desktop shell, browser mode, in-memory) gives the rest of the front end.

/** What a transport pushes to the page: an event, or a message of a channel the page opened. */
export type Push =
  | { event: string; payload: unknown }
  | { channel: number; seq: number; message: unknown }
  | { channel: number; seq: number; bytes: Uint8Array };

/** The event record a listener receives; `payload` is what the back end sent. */
export interface EventRecord {
  event: string;
  payload: unknown;
}

/** A call's body: a JSON arguments record, or raw bytes (with headers carrying the rest). */
export type InvokeBody = Record<string, unknown> | Uint8Array;

export interface InvokeOptions {
  headers?: Record<string, string>;
}

export type ShellKind = 'desktop' | 'browser' | 'none' | 'memory';

export interface Transport {
  readonly kind: ShellKind;
  /** The calling window's label: "main" or "w-" and the window key. */
  readonly label: string;
  /**
   * Sends one command. Resolves with the JSON reply, or a Uint8Array for a binary reply;
   * rejects with the failure value (a CommandError record or the bridge's text).
   */
  invoke(command: string, body?: InvokeBody, options?: InvokeOptions): Promise<unknown>;
  /** Hands every push from the back end to `sink`; called once by the shell module. */
  connect(sink: (push: Push) => void): void;
}
