// Copies to, from and between servers as jobs of this window: each waits its turn (one job runs
// at a time), asks when it starts which items already exist at the destination, streams its
// progress into its card, and can be cancelled and run again. A check that cannot look stops
// the job before anything is copied.
import { reactive } from 'vue'
import { backend } from '../backend'
import { askUser } from '../dialogs/queue'
import { errorText, translate } from '../i18n'
import { settings } from '../settings'
import { connectionReadOnly, ensureConnected, findConnection, reconnectGone, ssh } from '../ssh/store'
import { showToast } from '../dialogs/toasts'

export type Direction = 'upload' | 'download' | 'between'
export type ConflictPolicy = 'overwrite' | 'skip' | 'rename'

export interface TransferProgress {
  filesTotal: number
  filesDone: number
  bytesTotal: number
  bytesDone: number
  current: string
}

export interface TransferRequest {
  connection: string
  direction: Direction
  sources: string[]
  target: string
  targetConnection?: string | null
  /** Shown on the card: what goes where. */
  title: string
  /** Called when the job has ended, whatever the outcome (the tree reads the target again). */
  ended?: () => void
}

export interface TransferJob extends TransferRequest {
  id: string
  onConflict: ConflictPolicy
  state: 'queued' | 'running' | 'done' | 'failed' | 'cancelled'
  progress: TransferProgress | null
  error: string
  cancelling: boolean
  /** Sources, and entries below them, that are neither files nor folders: never copied. */
  leftOut: string[]
  /** Names at the destination the user chose to replace. */
  agreed: string[]
  /** Names at the destination this job began to write itself. */
  own: string[]
}

export const transfers = reactive<TransferJob[]>([])

let counter = 0
/** "t", the time in base 36 and a running number: no two jobs of a window share an id. */
export function newJobId(): string {
  return `t${Date.now().toString(36)}${counter++}`
}

function options() {
  const limit = Number(settings.ssh_transfer_limit_kbps)
  return {
    limitKbps: Number.isInteger(limit) && limit > 0 ? limit : 0,
    keepDates: settings.ssh_transfer_keep_dates !== false,
    resume: settings.ssh_transfer_resume !== false,
  }
}

// The names already at the destination, or the failure that kept the back end from looking: a
// check that could not look stops the copy, which would otherwise replace what it did not see.
async function existing(request: TransferRequest): Promise<{ names: string[] } | { failure: unknown }> {
  const ask = () =>
    backend.sshTransferCheck(
      request.connection,
      request.direction,
      request.sources,
      request.target,
      request.direction === 'between' ? (request.targetConnection ?? null) : null,
    )
  let reply: unknown
  try {
    reply = await ask()
  } catch (failure) {
    // A connection found lost is connected again once, and asked again.
    const { rudi, detail } = (failure ?? {}) as { rudi?: unknown; detail?: unknown }
    const ours = detail === request.connection || (request.direction === 'between' && detail === request.targetConnection)
    if (rudi !== 'ssh.offline' || typeof detail !== 'string' || !ours || !findConnection(detail)) return { failure }
    if (!(await reconnectGone({ connection: detail, name: request.title }))) return { failure }
    try {
      reply = await ask()
    } catch (again) {
      return { failure: again }
    }
  }
  // Only a list of names says what is there: any other answer is no answer at all.
  if (!Array.isArray(reply) || !reply.every((name) => typeof name === 'string')) return { failure: translate('transfer.checkUnreadable') }
  return { names: reply }
}

async function choosePolicy(names: string[]): Promise<ConflictPolicy | null> {
  const message =
    names.length === 1
      ? translate('transfer.conflictOne', { name: names[0] })
      : translate('transfer.conflictMany', { count: names.length, names: names.slice(0, 5).join(', ') })
  const answer = await askUser(
    translate('transfer.conflictTitle'),
    message,
    [
      { id: 'cancel', label: translate('dialog.cancel') },
      { id: 'skip', label: translate('transfer.skip') },
      { id: 'rename', label: translate('transfer.rename') },
      { id: 'overwrite', label: translate('transfer.overwrite'), danger: true, primary: true },
    ],
    'cancel',
  )
  return answer === 'skip' || answer === 'rename' || answer === 'overwrite' ? answer : null
}

/** Queues the job; false when it is refused at once (nothing to copy, a read-only server). */
export async function queueTransfer(request: TransferRequest): Promise<boolean> {
  if (request.sources.length === 0) return false
  // A read-only connection's server is never written to: uploads and copies onto it are refused.
  const written = request.direction === 'upload' ? request.connection : request.direction === 'between' ? request.targetConnection : null
  if (written && connectionReadOnly(written)) {
    showToast(errorText({ rudi: 'ssh.readOnly' }), 'error', { timeout: 8000 })
    return false
  }
  transfers.push({
    ...request,
    id: newJobId(),
    onConflict: 'overwrite',
    state: 'queued',
    progress: null,
    error: '',
    cancelling: false,
    leftOut: [],
    agreed: [],
    own: [],
  })
  pump()
  return true
}

// What is at the destination is looked at when the job starts, not when it was queued: a file
// made there meanwhile is asked about too. Names the user already chose to replace for this job,
// and names the job itself began to write, are not asked about again when it runs once more.
// Answers false when the user gave up.
async function settlePolicy(job: TransferJob): Promise<boolean> {
  const found = await existing(job)
  if ('failure' in found) throw { checkFailed: found.failure }
  const known = job.onConflict === 'overwrite' ? new Set([...job.agreed, ...job.own]) : new Set<string>()
  const asked = found.names.filter((name) => !known.has(name))
  if (asked.length === 0) return true
  const policy = await choosePolicy(asked)
  if (!policy) return false
  job.onConflict = policy
  if (policy === 'overwrite') job.agreed = [...new Set([...job.agreed, ...asked])]
  return true
}

// The name at the destination that a progress record's file lies under: the first component of
// its path below the target folder.
function topName(target: string, current: string): string | null {
  const prefix = target.endsWith('/') ? target : target + '/'
  if (!current.startsWith(prefix)) return null
  const name = current.slice(prefix.length).split('/')[0]
  return name || null
}

function pump(): void {
  if (transfers.some((job) => job.state === 'running')) return
  const next = transfers.find((job) => job.state === 'queued')
  if (next) void run(next)
}

// A job run again after a lost connection connects first rather than waiting for the
// reconnect loop's next try; one that cannot connect fails with the back end's own answer.
async function reachServers(job: TransferJob): Promise<void> {
  const ids = [job.connection, job.direction === 'between' ? job.targetConnection : null]
  for (const id of ids) {
    if (!id || ssh.connected.has(id) || !findConnection(id)) continue
    await ensureConnected({ connection: id, name: job.title })
  }
}

// The connection of an "ssh.offline" answer, when it is one of the job's saved connections.
function offlineConnection(job: TransferJob, failure: unknown): string | null {
  const { rudi, detail } = (failure ?? {}) as { rudi?: unknown; detail?: unknown }
  if (rudi !== 'ssh.offline' || typeof detail !== 'string') return null
  const ours = detail === job.connection || (job.direction === 'between' && detail === job.targetConnection)
  return ours && findConnection(detail) ? detail : null
}

async function run(job: TransferJob): Promise<void> {
  job.state = 'running'
  job.cancelling = false
  job.error = ''
  job.leftOut = []
  // The session is looked up before anything is copied: after an "ssh.offline" answer the job
  // connects and starts once more.
  for (let attempt = 0; ; attempt++) {
    try {
      await reachServers(job)
      // A cancel while connecting reached no job in the back end yet.
      if (job.cancelling) throw { rudi: 'ssh.cancelled' }
      if (!(await settlePolicy(job))) {
        // Given up at the question: the job goes as if it had never been asked for.
        job.state = 'cancelled'
        dismissTransfer(job.id)
        break
      }
      if (job.cancelling) throw { rudi: 'ssh.cancelled' }
      let started = false
      const summary = await backend.sshTransfer(
        job.id,
        job.connection,
        job.direction,
        job.sources,
        job.target,
        job.onConflict,
        (record: TransferProgress) => {
          job.progress = record
          const name = typeof record.current === 'string' ? topName(job.target, record.current) : null
          if (name && !job.own.includes(name)) job.own.push(name)
          // The first record comes once the back end knows the job: a cancel sent before that,
          // while it was still opening the sessions, reached nothing and goes again.
          if (!started && job.cancelling) void backend.sshTransferCancel(job.id).catch(() => undefined)
          started = true
        },
        job.direction === 'between' ? (job.targetConnection ?? null) : null,
        options(),
      )
      const leftOut = (summary as { leftOut?: unknown } | null)?.leftOut
      job.leftOut = Array.isArray(leftOut) ? leftOut.filter((p): p is string => typeof p === 'string') : []
      setState(job.id, 'done')
    } catch (failure) {
      const gone = attempt === 0 && !job.cancelling ? offlineConnection(job, failure) : null
      if (gone && (await reconnectGone({ connection: gone, name: job.title }))) continue
      const cancelled = (failure as { rudi?: string } | null)?.rudi === 'ssh.cancelled'
      const check = (failure as { checkFailed?: unknown } | null)?.checkFailed
      const reason = check !== undefined ? translate('transfer.checkFailed', { reason: errorText(check) }) : errorText(failure)
      setState(job.id, cancelled ? 'cancelled' : 'failed', cancelled ? '' : reason)
    }
    break
  }
  job.ended?.()
  pump()
}

function setState(id: string, state: TransferJob['state'], error = ''): void {
  const live = transfers.find((j) => j.id === id)
  if (!live) return
  live.state = state
  live.error = error
  // A card that names what was left out stays until it is closed.
  if (state === 'done' && live.leftOut.length === 0) setTimeout(() => dismissTransfer(id), 6000)
}

/** A running job stops at its next piece; a waiting one leaves the queue. */
export function cancelTransfer(id: string): void {
  const job = transfers.find((j) => j.id === id)
  if (!job) return
  if (job.state === 'queued') {
    job.state = 'cancelled'
    return
  }
  if (job.state !== 'running') return
  job.cancelling = true
  void backend.sshTransferCancel(job.id).catch(() => undefined)
}

/**
 * Runs a stopped job again under a new id: finished files are copied again, a kept partial file
 * continues. What is at the destination is looked at again when it starts.
 */
export function resumeTransfer(id: string): void {
  const job = transfers.find((j) => j.id === id)
  if (!job || (job.state !== 'cancelled' && job.state !== 'failed')) return
  job.id = newJobId()
  job.state = 'queued'
  job.progress = null
  job.error = ''
  pump()
}

export function dismissTransfer(id: string): void {
  const at = transfers.findIndex((j) => j.id === id)
  if (at >= 0 && transfers[at].state !== 'running') transfers.splice(at, 1)
}
