// A comparison running in the back end: its id is kept only until its final record arrives, and
// a new start, a cancel or the view going away stops the one before.
import { backend } from '../backend'

export interface CompareEvent {
  kind: 'progress' | 'folders' | 'large' | 'error'
  [key: string]: unknown
}

const isFinal = (event: CompareEvent) => event.kind !== 'progress'

export class CompareJob {
  private run: { id: number | null; done: boolean; stop: boolean } | null = null

  /** Starts a job; `receive` gets the records of this start only; a failure to start rejects. */
  async start(
    launch: (onEvent: (event: CompareEvent) => void) => Promise<unknown>,
    receive: (event: CompareEvent) => void,
  ): Promise<void> {
    this.cancel()
    const run = { id: null as number | null, done: false, stop: false }
    this.run = run
    const id = await launch((event) => {
      if (this.run !== run || run.done) return
      if (isFinal(event)) run.done = true
      receive(event)
    })
    if (run.done) return
    run.id = Number(id)
    // Replaced or cancelled while the id was on its way.
    if (this.run !== run || run.stop) void backend.compareCancel(run.id).catch(() => undefined)
  }

  /** Asks the job to stop but keeps listening: its final record still arrives. */
  stop(): void {
    const run = this.run
    if (!run || run.done) return
    run.stop = true
    if (run.id !== null) void backend.compareCancel(run.id).catch(() => undefined)
  }

  get running(): boolean {
    return this.run !== null && !this.run.done
  }

  cancel(): void {
    const run = this.run
    this.run = null
    if (run && !run.done && run.id !== null) void backend.compareCancel(run.id).catch(() => undefined)
  }
}
