// Copies to, from and between servers as jobs of this window: each asks first which items
// already exist at the destination, then waits its turn (one job runs at a time), streams its
// progress into its card, and can be cancelled and run again.
import { reactive } from 'vue'
import { backend } from '../backend'
import { askUser } from '../dialogs/queue'
import { errorText, translate } from '../i18n'
import { settings } from '../settings'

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

async function existing(request: TransferRequest): Promise<string[]> {
  try {
    const reply = await backend.sshTransferCheck(
      request.connection,
      request.direction,
      request.sources,
      request.target,
      request.direction === 'between' ? (request.targetConnection ?? null) : null,
    )
    return Array.isArray(reply) ? reply.filter((name): name is string => typeof name === 'string') : []
  } catch {
    // A check that fails asks nothing: the copier's own planning still sees every conflict.
    return []
  }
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

/** Asks about existing items when there are any, then queues the job; false when the user gave up. */
export async function queueTransfer(request: TransferRequest): Promise<boolean> {
  if (request.sources.length === 0) return false
  const names = await existing(request)
  const onConflict = names.length ? await choosePolicy(names) : 'overwrite'
  if (!onConflict) return false
  transfers.push({ ...request, id: newJobId(), onConflict, state: 'queued', progress: null, error: '', cancelling: false })
  pump()
  return true
}

function pump(): void {
  if (transfers.some((job) => job.state === 'running')) return
  const next = transfers.find((job) => job.state === 'queued')
  if (next) void run(next)
}

async function run(job: TransferJob): Promise<void> {
  job.state = 'running'
  job.cancelling = false
  job.error = ''
  try {
    await backend.sshTransfer(
      job.id,
      job.connection,
      job.direction,
      job.sources,
      job.target,
      job.onConflict,
      (record: TransferProgress) => {
        job.progress = record
      },
      job.direction === 'between' ? (job.targetConnection ?? null) : null,
      options(),
    )
    setState(job.id, 'done')
  } catch (failure) {
    const cancelled = (failure as { rudi?: string } | null)?.rudi === 'ssh.cancelled'
    setState(job.id, cancelled ? 'cancelled' : 'failed', cancelled ? '' : errorText(failure))
  }
  job.ended?.()
  pump()
}

function setState(id: string, state: TransferJob['state'], error = ''): void {
  const live = transfers.find((j) => j.id === id)
  if (!live) return
  live.state = state
  live.error = error
  if (state === 'done') setTimeout(() => dismissTransfer(id), 6000)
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

/** Runs a stopped job again under a new id: finished files are copied again, a kept partial file continues. */
export function resumeTransfer(id: string): void {
  const job = transfers.find((j) => j.id === id)
  if (!job || (job.state !== 'cancelled' && job.state !== 'failed')) return
  if (job.onConflict !== 'overwrite') {
    // Which names the first run took is not known after it stopped: the question is asked again.
    dismissTransfer(id)
    void queueTransfer(job)
    return
  }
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
