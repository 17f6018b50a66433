// A channel the page opens and passes as a command argument; the back end streams messages on
// it. Messages reach the callback one at a time in the order the back end numbered them, even
// when they arrive out of order; a callback that throws does not stop the later ones. A channel
// is released after the message that ends its stream, or when its owner closes it: its early
// messages are dropped, and so is anything that still arrives for it.

let nextId = 1;

export interface ChannelOptions {
  /** Whether a message is the last of the stream (default: `endsStream`). */
  ends?: (message: unknown) => boolean;
  /** Called once when the channel is released. */
  onRelease?: () => void;
}

/**
 * The last record of the back end's streams: a search's "done" or "error", a comparison's
 * result ("folders", "large") or "error", an agent tool's "exit" and a terminal's exit record
 * ({"type": "exit"}). Raw bytes and other records end nothing.
 */
export function endsStream(message: unknown): boolean {
  if (message === null || typeof message !== 'object' || message instanceof Uint8Array) return false;
  const { kind, type } = message as { kind?: unknown; type?: unknown };
  if (kind === 'done' || kind === 'error' || kind === 'folders' || kind === 'large' || kind === 'exit') return true;
  return type === 'exit';
}

export class Channel<T = unknown> {
  readonly id: number;
  private expected = 0;
  private readonly early = new Map<number, T>();
  private released = false;

  constructor(
    private readonly onMessage: (message: T) => void,
    private readonly options: ChannelOptions = {},
  ) {
    this.id = nextId++;
  }

  /** The value that goes into the arguments record: the bridge knows the channel by its id. */
  toJSON(): number {
    return this.id;
  }

  get open(): boolean {
    return !this.released;
  }

  /** Called by the push router with the message numbered `seq` (0, 1, 2 ... per channel). */
  receive(seq: number, message: T): void {
    if (this.released) return;
    if (seq < this.expected || this.early.has(seq)) return; // a duplicate
    this.early.set(seq, message);
    const ends = this.options.ends ?? endsStream;
    while (!this.released && this.early.has(this.expected)) {
      const next = this.early.get(this.expected) as T;
      this.early.delete(this.expected);
      this.expected++;
      try {
        this.onMessage(next);
      } catch (error) {
        reportCallbackError(error);
      }
      if (ends(next)) this.close();
    }
  }

  /** Releases the channel (its view closed, or its stream ended); later calls do nothing. */
  close(): void {
    if (this.released) return;
    this.released = true;
    this.early.clear();
    this.options.onRelease?.();
  }
}

function reportCallbackError(error: unknown): void {
  // Reported on its own, outside the delivery loop, so that later messages still arrive.
  setTimeout(() => {
    throw error;
  }, 0);
}
