// The log of a batch run (saved, copied, and read back when pasted into the batch dialog) and
// the audit log of what AI agents do in terminals.
import { backend } from '../backend'
import { showToast } from '../dialogs/toasts'
import { errorText, translate } from '../i18n'
import { settings } from '../settings'
import { displayName, findConnection } from '../ssh/store'
import { batchRuns, batchStore, type BatchRun, type RunStep } from './state'

export function customBatchFolder(): string | null {
  const v = typeof settings.batch_folder === 'string' ? settings.batch_folder.trim() : ''
  return v === '' ? null : v
}

const pad = (n: number, w = 2) => String(n).padStart(w, '0')

export function logStamp(time: number): string {
  const d = new Date(time)
  return `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}_${pad(d.getHours())}-${pad(d.getMinutes())}-${pad(d.getSeconds())}`
}

function clock(time: number): string {
  const d = new Date(time)
  return `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`
}

export function formatDuration(ms: number): string {
  if (ms < 60000) return `${(Math.round(ms / 100) / 10).toFixed(1).replace('.', ',')} s`
  const s = Math.floor(ms / 1000)
  return `${Math.floor(s / 60)}min${pad(s % 60)}s`
}

function annotations(step: RunStep): string[] {
  const out: string[] = []
  for (const it of step.iters) out.push(`${it.item} ${it.n}/${it.total}: ${it.value.replace(/[,()]/g, ' ').slice(0, 60)}`)
  if (step.ms) out.push(formatDuration(step.ms))
  if (step.rudi !== null) out.push(`${translate('term.batch.rudiWord')} ${step.rudi}`)
  if (step.attempts > 1) out.push(translate('term.batch.triesCount', { n: step.attempts }))
  return out
}

export function batchLogText(run: BatchRun, liveOutput = '', now = Date.now()): string {
  const head = [translate('term.batch.logHead', {
    where: run.where,
    when: new Date(run.startedAt).toLocaleString(),
    n: run.steps.length,
    time: formatDuration((run.endedAt ?? now) - run.startedAt),
  })]
  if (run.state === 'stopped') head.push(run.stopReason ? `(${run.stopReason})` : translate('term.batch.logStopped'))
  else if (run.state === 'running' || run.state === 'paused') head.push(translate('term.batch.logRunning'))
  const blocks = run.steps.map((step, i) => {
    const [first, ...more] = step.text.split('\n')
    const notes = annotations(step)
    const lines = [`[${i + 1}/${run.steps.length}] $ ${first}${notes.length ? `   (${notes.join(', ')})` : ''}`, ...more.map((l) => `> ${l}`)]
    if (step.state === 'notRun' || step.state === 'pending') lines.push(translate('term.batch.logNotRun'))
    else if (step.state === 'notMet') lines.push(`(${translate('term.batch.logNotMet', { why: step.why ?? '' })})`)
    else {
      const running = step.state === 'running'
      if (step.cut) lines.push(translate('term.batch.logCut'))
      if (step.fullScreen) lines.push(translate('term.batch.logFullScreen'))
      const output = running ? liveOutput : step.output
      if (output) lines.push(output)
      else if (!step.fullScreen && !running) lines.push(translate('term.batch.logNoOutput'))
      if (step.why && (step.state === 'done' || step.state === 'skipped')) lines.push(`(${step.why})`)
      else if (step.state === 'skipped') lines.push(translate('term.batch.logSkipped'))
      if (running) lines.push(translate('term.batch.logInProgress'))
    }
    for (const s of step.summary) lines.push(`(${s})`)
    return lines.join('\n')
  })
  return [head.join('\n'), ...blocks].join('\n\n') + '\n'
}

export async function saveRunLog(run: BatchRun): Promise<void> {
  if (settings.batch_save_logs === false) return
  try {
    const path = String(await backend.batchSaveLog(customBatchFolder(), run.script?.rel ?? 'avulsos', run.where,
      logStamp(run.startedAt), batchLogText(run)))
    if (batchStore.loaded) void import('./store').then((m) => m.refreshBatches())
    const now = batchRuns.get(run.key)
    if (now === run || now?.startedAt === run.startedAt) (now ?? run).logPath = path
  } catch (failure) {
    showToast(translate('term.batch.logSaveFailed', { error: errorText(failure) }), 'error', { timeout: 10000 })
  }
}

const HEAD = /^\s*(?:Commands in a batch in|Comandos em lote em) .+: \d+ (?:commands|comandos)/

export function isBatchLog(text: string): boolean {
  const first = text.replace(/^\uFEFF/, '').replace(/^\s+/, '').split('\n')[0]
  return HEAD.test(first)
}

const NOTE = String.raw`(?:\d+(?:[.,]\d+)? ?s|\d+min\d+s|(?:código|codigo|rudi) -?\d+|\d+ (?:tentativas|tries)|[\p{L}_][\p{L}\p{N}_-]* \d+/\d+: [^,()]*)`
const ANNOTATION = new RegExp(String.raw`\s+\(${NOTE}(?:, ${NOTE})*\)$`, 'u')

export function commandsFromLog(text: string): string {
  const out: string[] = []
  let open = false
  for (const line of text.replace(/\r\n?/g, '\n').split('\n')) {
    const m = /^\[\d+\/\d+\] \$ (.*)$/.exec(line)
    if (m) {
      out.push(m[1].replace(ANNOTATION, ''))
      open = true
    } else if (open && line.startsWith('> ')) out[out.length - 1] += '\n' + line.slice(2)
    else open = false
  }
  return out.join('\n')
}

// ---------------------------------------------------------------------------------------------
// The audit of agent actions

export interface AuditContext {
  session?: unknown
  client?: unknown
}

export interface AuditAction {
  kind: 'command' | 'keys' | 'batch' | 'console'
  terminal?: { key: string; title: string; remote: string | null; folder: string | null }
  place?: string
  input: string
  output?: string
  state?: string
  code?: number | null
  seconds?: number
  /** True when the terminal was asking for a password or passphrase when the keys were typed. */
  secretPrompt?: boolean
}

const auditSessions = new Map<string, { name: string; client: string; started: number; written: boolean }>()

const HIDDEN = '••••••'

// What an agent types can hold secrets; the audit keeps the shape of the action, never them.
export function redactSecrets(text: string): string {
  return text
    .replace(/(\bAuthorization:\s*(?:Bearer|Basic|Token)\s+)[^\s"']+/gi, `$1${HIDDEN}`)
    .replace(/([A-Za-z0-9_]*(?:password|passwd|pass|pwd|secret|token|api[_-]?key|access[_-]?key|senha)[A-Za-z0-9_-]*\s*[=:]\s*)(?!••)("[^"]*"|'[^']*'|[^\s"']+)/gi, `$1${HIDDEN}`)
    .replace(/(--(?:password|passwd|pass|token|secret|api-key)[\w-]*[= ])("[^"]*"|'[^']*'|\S+)/gi, `$1${HIDDEN}`)
    .replace(/(\b(?:mysql|mariadb|mysqldump|mysqladmin)\b[^\n]*?\s-p)(?!\s)("[^"]*"|'[^']*'|\S+)/g, `$1${HIDDEN}`)
    .replace(/(\bsshpass\s+-p\s*)("[^"]*"|'[^']*'|\S+)/g, `$1${HIDDEN}`)
    .replace(/(\b[a-z][a-z0-9+.-]*:\/\/[^\s:/@]+:)[^\s@/]+@/gi, `$1${HIDDEN}@`)
    .replace(/\b(?:sk|pk|ghp|gho|ghs|glpat|xox[abp])[-_][A-Za-z0-9_-]{16,}\b/g, HIDDEN)
}

/** A server terminal's place in the audit: the saved connection's name and where it logs in, or
 *  the bare id when no saved connection has it (any more). */
export function auditServerPlace(id: string): string {
  const entry = findConnection(id)
  return entry ? `${displayName(entry)} (${entry.user}@${entry.host}:${entry.port})` : id
}

export async function auditAgentAction(context: AuditContext, action: AuditAction, windowTitle = ''): Promise<string | undefined> {
  const id = typeof context.session === 'string' ? context.session : 'chat'
  const client = typeof context.client === 'string' && context.client.trim() ? context.client.trim() : translate('agent.audit.chat')
  let session = auditSessions.get(id)
  const now = Date.now()
  if (!session) {
    session = { name: `${logStamp(now)}__${client}`, client, started: now, written: false }
    auditSessions.set(id, session)
  }
  const lines: string[] = []
  if (!session.written) lines.push(translate('agent.audit.header', { client, when: clock(session.started), window: windowTitle }), '')
  let place = action.place ?? ''
  if (action.terminal) {
    const t = action.terminal
    place = translate('agent.audit.terminal', {
      n: t.key, title: t.title, place: t.remote ? auditServerPlace(t.remote) : translate('agent.audit.thisComputer'), folder: t.folder ?? '',
    })
  }
  const kindWord = translate('agent.audit.kind.' + action.kind)
  lines.push(`[${clock(now)}] ${kindWord} · ${place}`)
  // Keys typed at a password prompt are a secret whole; other input has its secrets cut out.
  const input = action.kind === 'keys' && action.secretPrompt ? HIDDEN : redactSecrets(action.input)
  for (const l of input.split('\n')) lines.push(`$ ${l}`)
  if (action.output) lines.push(redactSecrets(action.output))
  const tail: string[] = []
  if (action.state) tail.push(translate('agent.audit.state', { state: action.state }))
  if (action.code !== undefined && action.code !== null) tail.push(translate('agent.audit.rudi', { code: action.code }))
  if (action.seconds !== undefined) tail.push(translate('agent.audit.seconds', { s: action.seconds }))
  if (tail.length) lines.push('→ ' + tail.join(' · '))
  lines.push('')
  try {
    const path = String(await backend.batchAppendLog(customBatchFolder(), 'agente-ia', session.name, lines.join('\n') + '\n'))
    session.written = true
    return path
  } catch {
    return undefined
  }
}

/** A prompt that asks for a secret: what is typed next must not be kept. */
export function asksSecret(line: string): boolean {
  return /(password|passphrase|senha|pin|token|secret)[^:]*:\s*$/i.test(line) || /\[sudo\][^:]*:\s*$/i.test(line)
}
