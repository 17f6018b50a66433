// One language server as the front end speaks to it: JSON-RPC requests with time-outs,
// notifications, the documents it has open, and the diagnostics it published. The transport
// (start, send, stop, and the events back) is handed in, so the client knows no bridge.
import type { Diagnostic } from './protocol'

export interface ClientTransport {
  start(): Promise<unknown>
  send(message: string): Promise<unknown>
  stop(): Promise<unknown>
}

export type ClientStatus = 'starting' | 'ready' | 'stopped'

interface Pending {
  resolve: (value: unknown) => void
  reject: (error: Error) => void
  timer: ReturnType<typeof setTimeout> | undefined
}

export interface ClientEvents {
  diagnostics?: (uri: string, diagnostics: Diagnostic[]) => void
  exited?: (client: LanguageClient, text: string) => void
}

export class LanguageClient {
  status: ClientStatus = 'starting'
  capabilities: Record<string, unknown> = {}
  readonly documents = new Map<string, number>()
  private pending = new Map<number, Pending>()
  private nextId = 1
  private stopping = false

  constructor(
    readonly id: string,
    readonly root: string,
    private transport: ClientTransport,
    private events: ClientEvents = {},
  ) {}

  /** Starts the process and runs the initialize handshake; false when either failed. */
  async start(initialize: Record<string, unknown>): Promise<boolean> {
    await this.transport.start()
    const answer = (await this.request('initialize', initialize, 60_000)) as { capabilities?: Record<string, unknown> } | null
    if (this.status === 'stopped') return false
    this.capabilities = answer?.capabilities ?? {}
    this.notify('initialized', {})
    this.status = 'ready'
    return true
  }

  request(method: string, params: unknown, timeoutMs = 10_000): Promise<unknown> {
    if (this.status === 'stopped') return Promise.reject(new Error('server stopped'))
    const id = this.nextId++
    return new Promise((resolve, reject) => {
      const timer = timeoutMs > 0
        ? setTimeout(() => {
            this.pending.delete(id)
            reject(new Error(`${method}: no answer within ${timeoutMs} ms`))
          }, timeoutMs)
        : undefined
      this.pending.set(id, { resolve, reject, timer })
      this.transport.send(JSON.stringify({ jsonrpc: '2.0', id, method, params })).catch(() => undefined)
    })
  }

  notify(method: string, params: unknown): void {
    if (this.status === 'stopped') return
    this.transport.send(JSON.stringify({ jsonrpc: '2.0', method, params })).catch(() => undefined)
  }

  /** One message of the server (text that does not parse is ignored). */
  receive(text: string): void {
    let message: Record<string, unknown>
    try {
      message = JSON.parse(text)
    } catch {
      return
    }
    if (!message || typeof message !== 'object') return
    const id = message.id
    if (typeof message.method === 'string') {
      if (id !== undefined && id !== null) this.answerServer(id, message.method, message.params)
      else if (message.method === 'textDocument/publishDiagnostics') {
        const params = message.params as { uri?: unknown; diagnostics?: unknown }
        if (typeof params?.uri === 'string' && Array.isArray(params.diagnostics))
          this.events.diagnostics?.(params.uri, params.diagnostics as Diagnostic[])
      }
      return
    }
    if (typeof id !== 'number') return
    const waiting = this.pending.get(id)
    if (!waiting) return
    this.pending.delete(id)
    clearTimeout(waiting.timer)
    if (message.error) {
      const error = message.error as { message?: unknown }
      waiting.reject(new Error(typeof error.message === 'string' ? error.message : 'request failed'))
    } else waiting.resolve(message.result ?? null)
  }

  // Requests of the server: what the editor cannot serve is answered so the server goes on.
  private answerServer(id: unknown, method: string, params: unknown): void {
    // The protocol wants one answer per configuration item asked for; the editor has none to give.
    const items = (params as { items?: unknown } | null)?.items
    const result = method === 'workspace/configuration' ? (Array.isArray(items) ? items.map(() => null) : []) : null
    const known = ['workspace/configuration', 'client/registerCapability', 'window/workDoneProgress/create', 'client/unregisterCapability']
    const reply = known.includes(method)
      ? { jsonrpc: '2.0', id, result }
      : { jsonrpc: '2.0', id, error: { code: -32601, message: `${method} is not handled` } }
    this.transport.send(JSON.stringify(reply)).catch(() => undefined)
  }

  /** The process ended: every waiting request fails with "server stopped". */
  exited(text: string): void {
    const wasStopping = this.stopping
    this.status = 'stopped'
    for (const waiting of this.pending.values()) {
      clearTimeout(waiting.timer)
      waiting.reject(new Error('server stopped'))
    }
    this.pending.clear()
    this.documents.clear()
    if (!wasStopping) this.events.exited?.(this, text)
  }

  /** The orderly end: "shutdown" (awaited at most 1,500 ms) and "exit", then the process. */
  async stop(): Promise<void> {
    if (this.stopping) return
    this.stopping = true
    if (this.status === 'ready') {
      await this.request('shutdown', null, 1500).catch(() => undefined)
      this.notify('exit', null)
    }
    await this.transport.stop().catch(() => undefined)
  }

  has(capability: string): boolean {
    const value = this.capabilities[capability]
    return value !== undefined && value !== null && value !== false
  }
}

/** The text the window shows when a server ends by itself: its last six lines of standard
 * error, else its exit code. */
export function exitText(rudi: number | null, stderr: string): string {
  const lines = stderr.split(/\r?\n/).filter((line) => line.trim() !== '')
  if (lines.length) return lines.slice(-6).join('\n')
  return rudi === null ? 'no exit code' : `exit code ${rudi}`
}
