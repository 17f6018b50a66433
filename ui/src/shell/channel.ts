// A channel the page opens and passes as a command argument; the back end streams messages on
// it. Messages reach the callback one at a time in the order the back end numbered them, even
// when they arrive out of order; a callback that throws does not stop the later ones.

let nextId = 1;

export class Channel<T = unknown> {
  readonly id: number;
  private expected = 0;
  private readonly early = new Map<number, T>();

  constructor(private readonly onMessage: (message: T) => void) {
    this.id = nextId++;
  }

  /** The value that goes into the arguments record: the bridge knows the channel by its id. */
  toJSON(): number {
    return this.id;
  }

  /** Called by the push router with the message numbered `seq` (0, 1, 2 ... per channel). */
  receive(seq: number, message: T): void {
    if (seq < this.expected || this.early.has(seq)) return; // a duplicate
    this.early.set(seq, message);
    while (this.early.has(this.expected)) {
      const next = this.early.get(this.expected) as T;
      this.early.delete(this.expected);
      this.expected++;
      try {
        this.onMessage(next);
      } catch (error) {
        reportCallbackError(error);
      }
    }
  }
}

function reportCallbackError(error: unknown): void {
  // Reported on its own, outside the delivery loop, so that later messages still arrive.
  setTimeout(() => {
    throw error;
  }, 0);
}
