// The window's remote control: its pairing session on the hub, the hub socket's state, the
// devices paired with it and the pairing requests that wait for the user. It turns the back end's
// pairing events into that state and publishes to the devices; the panel only draws it.
import { reactive } from 'vue'
import { backend } from '../../backend'
import { errorText } from '../../i18n'
import { settings } from '../../settings'
import { agentState } from '../state'

export interface SessionInfo {
  sessionId: string
  expiresAt: string
  pairRudi: string | null
  pairExpiresAt: string | null
  devices: { deviceId: string; name: string }[]
  pairUrl: string | null
  // false: no system keyring holds the session's keys; they last until the program ends, so a
  // restart needs a new session and a new pairing
  keyring?: boolean
}
export interface PairedDevice {
  deviceId: string
  name: string
  online: boolean
}
export interface DeviceRequest {
  requestId: string
  deviceId: string
  deviceName: string
  rudi: string
  ip: string | null
  userAgent: string | null
}
export type RemoteEvent =
  | { kind: 'status'; state: string; message: string | null }
  | ({ kind: 'deviceRequest' } & DeviceRequest)
  | { kind: 'deviceJoined'; deviceId: string; deviceName: string }
  | { kind: 'deviceLeft'; deviceId: string }
  | { kind: 'request'; deviceId: string; deviceName: string; body: Record<string, unknown> }
  | { kind: 'hubError'; rudi: string; message: string }

export const REMOTE_ON_MARK = 'uvo-remote-on'
const FALLBACK_HUB = 'https://hub.uvorudi.quenlow.com/remote/v1'

export const pairing = reactive({
  on: false,
  starting: false,
  status: 'off',
  info: null as SessionInfo | null,
  devices: [] as PairedDevice[],
  requests: [] as DeviceRequest[],
  error: '',
})

// What the chat offers the devices: its current state and history, and the handling of the
// devices' requests. The agent panel sets it; without it the devices get nothing to act on.
export interface RemoteChat {
  state(): unknown
  history(): unknown[]
  handle(body: Record<string, unknown>): string | null  // a refusal code, or null
}
let chat: RemoteChat | null = null
export function setRemoteChat(c: RemoteChat | null): void {
  chat = c
  // A chat that comes after the session (its panel mounts once pairing is on) is shown to the
  // devices at once.
  if (c) publishState(true)
}

export function hubAddress(): string {
  const raw = typeof settings.agent_remote_hub === 'string' ? settings.agent_remote_hub.trim() : ''
  return raw ? raw.replace(/\/+$/, '') : FALLBACK_HUB
}

function mark(on: boolean) {
  try {
    if (on) localStorage.setItem(REMOTE_ON_MARK, '1')
    else localStorage.removeItem(REMOTE_ON_MARK)
  } catch {
    // A page without storage does not restart remote control by itself.
  }
}

// One request at a time: requests in flight together may reach the back end in another order,
// and a device must see a turn's events (its text, its end) in the order they happened.
let publishTail: Promise<unknown> = Promise.resolve()
export function publish(event: unknown): void {
  if (!pairing.on) return
  publishTail = publishTail.then(() => Promise.resolve(backend.remotePublish(event)).catch(() => undefined))
}
// Settles once every event published so far has been handed over.
export const publishesSent = (): Promise<unknown> => publishTail

// The streamed text of an answer reaches the devices in one "assistant_delta" per 100 ms.
const DELTA_MS = 100
let delta = ''
let deltaTimer: ReturnType<typeof setTimeout> | undefined
export function publishDelta(text: string): void {
  if (!pairing.on || !text) return
  delta += text
  deltaTimer ??= setTimeout(flushDelta, DELTA_MS)
}
export function flushDelta(): void {
  clearTimeout(deltaTimer)
  deltaTimer = undefined
  if (delta) publish({ type: 'assistant_delta', text: delta })
  delta = ''
}

// An image as the devices fetch it: uploaded sealed to the hub, named by its reference.
export interface BlobRef {
  blob_id: string
  key_id: number
  nonce: string
  mime: string
  bytes: number
  sha256: string
}
const MAX_IMAGE_BYTES = 8 * 1024 * 1024
const REF_KEPT_MS = 3_300_000
const RETRY_MS = 2000
const BLOB_TYPES = ['image/png', 'image/jpeg', 'image/webp']
// Uploaded images by their data, so that an image sent again (a snapshot) is not uploaded again.
const uploaded = new Map<string, { ref: BlobRef; at: number }>()
export const forgetUploads = () => uploaded.clear()

const wait = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms))

// The reference of one image (base64 data), or null when it cannot reach the devices: pairing
// off, a type the hub does not take, over 8 MiB, or two failed uploads.
export async function uploadImage(data: string, mime: string): Promise<BlobRef | null> {
  if (!pairing.on || !BLOB_TYPES.includes(mime) || (data.length * 3) / 4 > MAX_IMAGE_BYTES) return null
  const kept = uploaded.get(data)
  if (kept && Date.now() - kept.at < REF_KEPT_MS) return kept.ref
  for (let attempt = 0; attempt < 2; attempt++) {
    if (attempt) await wait(RETRY_MS)
    if (!pairing.on) return null
    try {
      const ref = (await backend.remoteBlob(data, mime)) as BlobRef
      uploaded.set(data, { ref, at: Date.now() })
      return ref
    } catch {
      // tried once more after a pause, then left out
    }
  }
  return null
}

// The references of the images that could be uploaded, in their order.
export async function uploadImages(images: { data: string; mime: string }[]): Promise<BlobRef[]> {
  const refs = await Promise.all(images.map((i) => uploadImage(i.data, i.mime)))
  return refs.filter((r): r is BlobRef => r !== null)
}

function publishState(withHistory: boolean) {
  if (chat) {
    publish({ type: 'state', ...(chat.state() as object) })
    if (withHistory) publish({ type: 'snapshot', messages: chat.history() })
  }
  // A device that comes in sees the permission questions that still wait.
  if (withHistory) for (const [id, p] of permissions) publish(permissionRequest(id, p))
}

// The permission questions that wait for an answer, which a paired device may give.
interface WaitingPermission {
  tool: string
  input: unknown
  settle: (answer: string) => void
}
const permissions = new Map<string, WaitingPermission>()
let permissionCount = 0
const PERMISSION_ANSWERS = ['allow', 'always', 'deny']
const permissionRequest = (id: string, p: WaitingPermission) => ({ type: 'permission_request', id, tool: p.tool, input: p.input })

// A question is shown: the devices are told; the id it gets names it in their answers.
export function permissionAsked(tool: string, input: unknown, settle: (answer: string) => void): string {
  const id = `permission-${Date.now()}-${++permissionCount}`
  const waiting = { tool, input, settle }
  permissions.set(id, waiting)
  publish(permissionRequest(id, waiting))
  return id
}

export function permissionResolved(id: string, answer: string): void {
  if (!permissions.delete(id)) return
  publish({ type: 'permission_resolved', id, answer })
}

// A device's "answer_permission": null when it was taken, else the refusal.
function answerPermission(body: Record<string, unknown>): string | null {
  const waiting = typeof body.permission_id === 'string' ? permissions.get(body.permission_id) : undefined
  if (!waiting || typeof body.answer !== 'string' || !PERMISSION_ANSWERS.includes(body.answer)) return 'expired'
  waiting.settle(body.answer)
  return null
}

const REFUSALS: Record<string, string> = {
  busy: 'agent.remote.busy',
  denied: 'agent.remote.notApi',
  expired: 'agent.remote.permissionGone',
  unknown_mode: 'agent.remote.unknownMode',
  unknown_model: 'agent.remote.unknownModel',
}

export function handleRemoteEvent(event: RemoteEvent, translate: (key: string) => string): void {
  switch (event.kind) {
    case 'status':
      pairing.status = event.state
      if (event.state === 'online') publishState(false)
      if (event.state === 'closed') {
        forgetUploads()
        pairing.on = false
        agentState.remoteRunning = false
        pairing.info = null
        pairing.devices = []
        pairing.requests = []
        mark(false)
      }
      break
    case 'deviceRequest': {
      const { kind: _kind, ...request } = event
      pairing.requests = [...pairing.requests.filter((r) => r.requestId !== event.requestId), request]
      break
    }
    case 'deviceJoined': {
      const known = pairing.devices.find((d) => d.deviceId === event.deviceId)
      if (known) known.online = true
      else pairing.devices.push({ deviceId: event.deviceId, name: event.deviceName, online: true })
      publishState(true)
      break
    }
    case 'deviceLeft': {
      const known = pairing.devices.find((d) => d.deviceId === event.deviceId)
      if (known) known.online = false
      break
    }
    case 'request': {
      const body = event.body ?? {}
      const refusal = body.type === 'answer_permission' ? answerPermission(body) : chat ? chat.handle(body) : null
      if (refusal)
        publish({ type: 'error', rudi: refusal, request_id: body.id, message: translate(REFUSALS[refusal] ?? 'agent.remote.busy') })
      break
    }
    case 'hubError':
      pairing.error = event.message || event.rudi
      break
  }
}

export async function startRemote(translate: (key: string) => string): Promise<void> {
  if (pairing.starting) return
  pairing.starting = true
  pairing.error = ''
  try {
    const info = (await backend.remoteStart(hubAddress(), (e: RemoteEvent) => handleRemoteEvent(e, translate))) as SessionInfo
    pairing.info = info
    // A session that already ran (the page loaded again) has told which devices are online
    // before this answer came.
    const online = new Set(pairing.devices.filter((d) => d.online).map((d) => d.deviceId))
    pairing.devices = info.devices.map((d) => ({ deviceId: d.deviceId, name: d.name, online: online.has(d.deviceId) }))
    pairing.on = true
    agentState.remoteRunning = true
    mark(true)
  } catch (e) {
    pairing.error = errorText(e)
  } finally {
    pairing.starting = false
  }
}

export async function stopRemote(close: boolean): Promise<void> {
  await Promise.resolve(backend.remoteStop(close)).catch(() => undefined)
  pairing.on = false
  agentState.remoteRunning = false
  pairing.status = 'off'
  pairing.requests = []
  for (const d of pairing.devices) d.online = false
  forgetUploads()
  mark(false)
  if (close) {
    pairing.info = null
    pairing.devices = []
  }
}

export async function newPairCode(): Promise<void> {
  try {
    pairing.info = (await backend.remotePairRudi()) as SessionInfo
  } catch (e) {
    pairing.error = errorText(e)
  }
}

export async function allow(request: DeviceRequest): Promise<void> {
  pairing.requests = pairing.requests.filter((r) => r.requestId !== request.requestId)
  try {
    await backend.remoteApprove(request.requestId)
    if (!pairing.devices.some((d) => d.deviceId === request.deviceId))
      pairing.devices.push({ deviceId: request.deviceId, name: request.deviceName, online: false })
  } catch (e) {
    pairing.error = errorText(e)
  }
}

export function deny(request: DeviceRequest): void {
  pairing.requests = pairing.requests.filter((r) => r.requestId !== request.requestId)
  void Promise.resolve(backend.remoteDeny(request.requestId)).catch(() => undefined)
}

export function revoke(deviceId: string | null): void {
  // The key changes: images sealed under the old one are no use to the devices that stay.
  forgetUploads()
  pairing.devices = deviceId === null ? [] : pairing.devices.filter((d) => d.deviceId !== deviceId)
  void Promise.resolve(backend.remoteRevoke(deviceId)).catch(() => undefined)
}

// The page loaded while remote control was on: it comes back on by itself.
export function resumeRemote(translate: (key: string) => string): void {
  let marked = false
  try {
    marked = localStorage.getItem(REMOTE_ON_MARK) === '1'
  } catch {
    marked = false
  }
  if (marked && !pairing.on) void startRemote(translate)
}

// "123456" -> "123 456".
export const groupedCode = (code: string) => code.slice(0, 3) + ' ' + code.slice(3)
export const requestLine = (r: DeviceRequest) => [r.ip, r.userAgent].filter((v) => v).join(' · ')
