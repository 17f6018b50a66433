// The window's saved SSH connections and the state of each: "connections.json" read and written
// through the back end, connecting and disconnecting, the back end's "ssh-status" events, the
// unattended reconnection after a drop while something still needs the server, and the queue of
// the back end's "ssh-prompt" questions. Everything that works on a server goes through here.
import { reactive } from 'vue'
import { backend } from '../backend'
import { askUser } from '../dialogs/queue'
import { dismissToastsWithKey, showToast } from '../dialogs/toasts'
import { errorText, translate } from '../i18n'

export interface SavedConnection {
  id: string
  name: string
  group: string
  color: string | null
  host: string
  port: number
  user: string
  auth: string
  keyPath: string | null
  jump: string | null
  remotePath: string
  readOnly: boolean
  favorite: boolean
  keepalive: number
  persist: string
  agent: boolean
  last?: number
  // Fields written by other versions are kept as they were.
  [other: string]: unknown
}

// What the back end's connect command takes (the jump host nested as a record of its own).
export interface ConnSpec {
  id: string
  name: string
  host: string
  port: number
  user: string
  auth: string
  keyPath: string | null
  keepalive: number
  jump: ConnSpec | null
  /** The back end refuses every write on a read-only connection's server too. */
  readOnly: boolean
  unattended?: boolean
}

export type ConnState = 'idle' | 'connecting' | 'connected' | 'reconnecting' | 'lost' | 'error'

export interface ConnStatus {
  state: ConnState
  error: string | null
  home: string | null
}

// One question of the back end ("ssh-prompt"), as it arrived.
export interface SshPrompt {
  kind: 'host' | 'secret' | 'keyboard'
  id: number
  connection: string
  name: string
  host: string
  user: string
  server?: string
  port?: number
  algorithm?: string
  fingerprint?: string
  secret?: 'password' | 'passphrase'
  path?: string | null
  retry?: boolean
  // false: no system keyring runs, the answer is kept only until the program ends
  keyring?: boolean
  title?: string
  instructions?: string
  prompts?: { text: string; echo: boolean }[]
}

export interface RemotePlace {
  connection: string
  name: string
}

export const CONNECTIONS_FILE = 'connections.json'
// At most this many jump hosts lead to one server; a longer chain, like a loop, is refused
// rather than shortened, since a shorter path could skip a bastion.
export const MAX_JUMP_HOPS = 16
// Waits before the reconnect attempts 0 to 5, in seconds; every later attempt waits the last one.
export const RETRY_WAITS_S = [2, 5, 10, 20, 30, 60]
// Passing trouble is retried for this long after the drop.
export const RETRY_LIMIT_MS = 900_000
const PASSING_CODES = new Set(['ssh.connect', 'ssh.protocol', 'ssh.offline'])
const FAILURE_TOAST_MS = 12_000
const BACK_TOAST_MS = 5000
const MISSING_TOAST_MS = 6000

export const ssh = reactive({
  loaded: false,
  connections: [] as SavedConnection[],
  status: {} as Record<string, ConnStatus>,
  connected: new Set<string>(),
  reconnecting: new Set<string>(),
  prompts: [] as SshPrompt[],
})

const ignore = () => undefined

// ---------------------------------------------------------------------------------------------
// Entries and the file

export function newConnectionId(now = Date.now(), random = Math.random()): string {
  return 'c' + now.toString(36) + random.toString(36).slice(2, 6)
}

export function defaultConnection(id = newConnectionId()): SavedConnection {
  return {
    id,
    name: '',
    group: '',
    color: null,
    host: '',
    port: 22,
    user: '',
    auth: 'password',
    keyPath: null,
    jump: null,
    remotePath: '',
    readOnly: false,
    favorite: false,
    keepalive: 30,
    persist: 'auto',
    agent: true,
  }
}

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value)

// The entries of the file's text: only objects whose id and host are texts, each laid over a
// fresh default entry. Text that is not the file's shape gives no entries.
export function readConnections(text: string): SavedConnection[] {
  let parsed: unknown
  try {
    parsed = JSON.parse(text)
  } catch {
    return []
  }
  const list = isRecord(parsed) ? parsed.connections : undefined
  if (!Array.isArray(list)) return []
  return list
    .filter((entry): entry is Record<string, unknown> => isRecord(entry) && typeof entry.id === 'string' && typeof entry.host === 'string')
    .map((entry) => ({ ...defaultConnection(entry.id as string), ...entry }) as SavedConnection)
}

export function writeConnections(list: readonly SavedConnection[]): string {
  return JSON.stringify({ connections: list }, null, 2) + '\n'
}

export function displayName(entry: Pick<SavedConnection, 'name' | 'host'>): string {
  return entry.name || entry.host
}

export function findConnection(id: string): SavedConnection | undefined {
  return ssh.connections.find((entry) => entry.id === id)
}

/** A read-only connection: documents of its server open read-only and are never saved there. */
export function connectionReadOnly(id: string): boolean {
  return ssh.connections.find((entry) => entry.id === id)?.readOnly === true
}

/** Whether the helper program may run on the connection's server (its settings' switch). */
export function connectionAllowsAgent(id: string): boolean {
  return ssh.connections.find((entry) => entry.id === id)?.agent !== false
}

/** A jump chain that cannot be followed to its end: connecting stops, with no shorter path. */
export class JumpChainError extends Error {
  readonly rudi = 'ssh.jumpChain'
}

// The saved entries from the server out to its first jump host.
function jumpChain(entry: SavedConnection, list: readonly SavedConnection[]): SavedConnection[] {
  const chain = [entry]
  const names = () => chain.map(displayName).join(' → ')
  for (let at = entry; at.jump; ) {
    const next = list.find((other) => other.id === at.jump)
    if (!next) throw new JumpChainError(translate('ssh.error.jumpMissing', { name: displayName(at) }))
    if (chain.includes(next))
      throw new JumpChainError(translate('ssh.error.jumpLoop', { name: displayName(entry), chain: `${names()} → ${displayName(next)}` }))
    chain.push(next)
    if (chain.length > MAX_JUMP_HOPS + 1)
      throw new JumpChainError(translate('ssh.error.jumpTooLong', { name: displayName(entry), limit: MAX_JUMP_HOPS, chain: names() }))
    at = next
  }
  return chain
}

/** The record the back end connects, the whole jump chain nested; throws a `JumpChainError`. */
export function connSpec(entry: SavedConnection, list: readonly SavedConnection[] = ssh.connections): ConnSpec {
  let jump: ConnSpec | null = null
  for (const hop of jumpChain(entry, list).reverse()) {
    jump = {
      id: hop.id,
      name: displayName(hop),
      host: hop.host,
      port: hop.port || 22,
      user: hop.user,
      auth: hop.auth,
      keyPath: hop.keyPath ?? null,
      keepalive: hop.keepalive || 30,
      jump,
      readOnly: hop.readOnly === true,
    }
  }
  return jump!
}

export async function loadConnections(): Promise<void> {
  try {
    const reply = (await backend.configRead(CONNECTIONS_FILE)) as { text?: unknown } | null
    ssh.connections = typeof reply?.text === 'string' ? readConnections(reply.text) : []
  } catch {
    ssh.connections = []
  }
  ssh.loaded = true
}

// Writes the whole list. A failure is shown, or thrown at a caller that asks for it.
export async function saveConnections(throwFailure = false): Promise<void> {
  try {
    await backend.configWrite(CONNECTIONS_FILE, writeConnections(ssh.connections))
  } catch (failure) {
    if (throwFailure) throw failure
    showToast(errorText(failure), 'error')
  }
}

// Replaces the entry with the same id in place, or appends it. When saving fails the list goes
// back to what it was and the failure is thrown.
export async function saveConnection(entry: SavedConnection): Promise<void> {
  const before = ssh.connections
  const at = before.findIndex((other) => other.id === entry.id)
  ssh.connections = at >= 0 ? before.map((other, i) => (i === at ? entry : other)) : [...before, entry]
  try {
    await saveConnections(true)
  } catch (failure) {
    ssh.connections = before
    throw failure
  }
  // A live session learns a changed read-only mark at once: connecting again answers at once.
  const previous = at >= 0 ? before[at] : undefined
  if (previous && previous.readOnly !== entry.readOnly && ssh.connected.has(entry.id))
    void Promise.resolve()
      .then(() => backend.sshConnect({ ...connSpec(entry), unattended: true }))
      .catch(() => undefined)
}

export async function renameGroup(from: string, to: string): Promise<void> {
  const old = from.trim()
  const name = to.trim()
  let changed = false
  for (const entry of ssh.connections) {
    if (entry.group.trim() === old && entry.group !== name) {
      entry.group = name
      changed = true
    }
  }
  if (changed) await saveConnections()
}

export async function removeConnection(id: string): Promise<void> {
  if (ssh.connected.has(id)) await disconnect(id)
  ssh.connections = ssh.connections.filter((entry) => entry.id !== id)
  for (const entry of ssh.connections) if (entry.jump === id) entry.jump = null
  delete ssh.status[id]
  void Promise.resolve()
    .then(() => backend.sshForgetSecrets(id, null))
    .catch(ignore)
  await saveConnections()
}

export async function toggleFavorite(id: string): Promise<void> {
  const entry = findConnection(id)
  if (!entry) return
  entry.favorite = !entry.favorite
  await saveConnections()
}

// ---------------------------------------------------------------------------------------------
// State

export function connectionStatus(id: string): ConnStatus {
  return ssh.status[id] ?? { state: 'idle', error: null, home: null }
}

function setState(id: string, state: ConnState, error: string | null = null, home: string | null = connectionStatus(id).home): void {
  ssh.status[id] = { state, error, home: state === 'connected' ? home : null }
}

function markConnected(id: string, home: string | null): void {
  ssh.connected.add(id)
  setState(id, 'connected', null, home)
}

export const toastKey = (id: string) => 'ssh-retry-' + id

function failureCode(failure: unknown): string {
  return isRecord(failure) && typeof failure.rudi === 'string' ? failure.rudi : ''
}

function failureText(failure: unknown): string {
  return isRecord(failure) && typeof failure.message === 'string' ? failure.message : errorText(failure)
}

// The sentence for a failed connect, or null when the failure needs none (the user declined).
export function failureMessage(entry: SavedConnection, failure: unknown): string | null {
  const name = displayName(entry)
  const detail = isRecord(failure) && typeof failure.detail === 'string' ? failure.detail : failureText(failure)
  switch (failureCode(failure)) {
    case 'ssh.cancelled':
    case 'ssh.hostKeyRejected':
      return null
    case 'ssh.auth':
      return translate('ssh.error.auth', { name, user: entry.user })
    case 'ssh.connect':
      return translate('ssh.error.connect', { name, host: entry.host, detail })
    case 'ssh.hostKeyChanged':
      return translate('ssh.error.hostKeyChanged', { name, detail })
    case 'ssh.key':
      return translate('ssh.error.key', { name, detail })
    case 'ssh.jumpChain':
      return failureText(failure)
    default:
      return translate('ssh.error.other', { name, detail: failureText(failure) })
  }
}

// ---------------------------------------------------------------------------------------------
// Connecting

// Connects a saved connection, asking the user when the server needs it; gives the remote home.
export async function connect(id: string): Promise<string | undefined> {
  const entry = findConnection(id)
  if (!entry) return undefined
  const known = connectionStatus(id)
  if (known.state === 'connected' && ssh.connected.has(id) && known.home) return known.home
  stopReconnect(id)
  setState(id, 'connecting')
  let home: string
  try {
    const reply = (await backend.sshConnect(connSpec(entry))) as { home?: unknown }
    home = typeof reply?.home === 'string' ? reply.home : '/'
  } catch (failure) {
    const message = failureMessage(entry, failure)
    ssh.connected.delete(id)
    setState(id, message ? 'error' : 'idle', message)
    if (message) {
      const changed = failureCode(failure) === 'ssh.hostKeyChanged'
      showToast(
        message,
        'error',
        changed
          ? { timeout: 0, key: toastKey(id), actions: [{ label: translate('ssh.forgetKey.action'), run: () => void forgetHostKey(id) }] }
          : { timeout: FAILURE_TOAST_MS, key: toastKey(id) },
      )
    }
    return undefined
  }
  markConnected(id, home)
  entry.last = Date.now()
  void saveConnections()
  return home
}

export async function disconnect(id: string): Promise<void> {
  stopReconnect(id)
  await Promise.resolve()
    .then(() => backend.sshDisconnect(id))
    .catch(ignore)
  ssh.connected.delete(id)
  setState(id, 'idle')
}

// A remote document or folder wants its server: yes when it is (or now gets) connected.
export async function ensureConnected(place: RemotePlace): Promise<boolean> {
  if (ssh.connected.has(place.connection) && connectionStatus(place.connection).state === 'connected') return true
  stopReconnect(place.connection)
  if (!findConnection(place.connection)) {
    showToast(translate('ssh.missing', { name: place.name }), 'info', { timeout: MISSING_TOAST_MS })
    return false
  }
  return (await connect(place.connection)) !== undefined
}

// The back end answered that a connection the window takes as live is gone (its watch has not
// reported the loss yet): connects again at once; whether it is connected now.
export async function reconnectGone(place: RemotePlace): Promise<boolean> {
  if (ssh.connected.delete(place.connection)) setState(place.connection, 'lost')
  return ensureConnected(place)
}

// After the user confirms: the server's recorded keys go, and connecting asks about the new one.
export async function forgetHostKey(id: string): Promise<void> {
  const entry = findConnection(id)
  if (!entry) return
  const name = displayName(entry)
  const answer = await askUser(
    translate('ssh.forgetKey.title', { name }),
    translate('ssh.forgetKey.message', { name }),
    [
      { id: 'cancel', label: translate('dialog.cancel'), focus: true },
      { id: 'forget', label: translate('ssh.forgetKey.confirm'), primary: true },
    ],
    'cancel',
  )
  if (answer !== 'forget') return
  try {
    await backend.sshForgetHostKey(entry.host, entry.port || 22)
  } catch (failure) {
    showToast(errorText(failure), 'error')
    return
  }
  await connect(id)
}

// ---------------------------------------------------------------------------------------------
// Who still needs a server after a drop

type NeedPredicate = (id: string) => boolean
let mainNeed: NeedPredicate = () => false
const extraNeeds: NeedPredicate[] = []

export function setReconnectNeed(predicate: NeedPredicate): void {
  mainNeed = predicate
}

export function addReconnectNeed(predicate: NeedPredicate): () => void {
  extraNeeds.push(predicate)
  return () => {
    const at = extraNeeds.indexOf(predicate)
    if (at >= 0) extraNeeds.splice(at, 1)
  }
}

export function needsReconnect(id: string): boolean {
  return mainNeed(id) || extraNeeds.some((need) => need(id))
}

export function isReconnecting(id: string): boolean {
  return ssh.reconnecting.has(id)
}

// ---------------------------------------------------------------------------------------------
// The reconnect loop

interface Loop {
  stopped: boolean
  wake: (() => void) | null
}
const loops = new Map<string, Loop>()

function pause(loop: Loop, ms: number): Promise<void> {
  return new Promise((resolve) => {
    const timer = setTimeout(done, ms)
    function done() {
      clearTimeout(timer)
      loop.wake = null
      resolve()
    }
    loop.wake = done
  })
}

// The browser is online again: every loop tries at once.
export function wakeReconnects(): void {
  for (const loop of loops.values()) loop.wake?.()
}

export function stopReconnect(id: string): void {
  const loop = loops.get(id)
  if (!loop) return
  loop.stopped = true
  loop.wake?.()
  loops.delete(id)
  ssh.reconnecting.delete(id)
  dismissToastsWithKey(toastKey(id))
}

function showLost(id: string, text: string): void {
  showToast(text, 'error', {
    timeout: 0,
    key: toastKey(id),
    actions: [{ label: translate('remote.reconnect'), run: () => void connect(id) }],
  })
}

export async function reconnectLoop(id: string): Promise<void> {
  const entry = findConnection(id)
  if (!entry || loops.has(id)) return
  const loop: Loop = { stopped: false, wake: null }
  loops.set(id, loop)
  ssh.reconnecting.add(id)
  setState(id, 'reconnecting')
  const name = displayName(entry)
  showToast(translate('ssh.retrying', { name }), 'info', {
    timeout: 0,
    key: toastKey(id),
    actions: [
      {
        label: translate('ssh.retryStop'),
        run: () => {
          stopReconnect(id)
          if (!ssh.connected.has(id)) setState(id, 'lost')
        },
      },
    ],
  })
  const started = Date.now()
  try {
    for (let attempt = 0; ; attempt++) {
      await pause(loop, (RETRY_WAITS_S[attempt] ?? RETRY_WAITS_S[RETRY_WAITS_S.length - 1]) * 1000)
      const current = findConnection(id)
      if (loop.stopped || ssh.connected.has(id) || !current) return
      let home: string
      try {
        const reply = (await backend.sshConnect({ ...connSpec(current), unattended: true })) as { home?: unknown }
        home = typeof reply?.home === 'string' ? reply.home : '/'
      } catch (failure) {
        if (loop.stopped) return
        const code = failureCode(failure)
        const passing = PASSING_CODES.has(code)
        if (passing && Date.now() - started <= RETRY_LIMIT_MS) continue
        const text = passing
          ? translate('ssh.retryGaveUp', { name })
          : code === 'ssh.cancelled' || code === 'ssh.auth'
            ? translate('ssh.retryNeedsYou', { name })
            : (failureMessage(current, failure) ?? translate('ssh.lost', { name }))
        showLost(id, text)
        return
      }
      if (loop.stopped) return
      markConnected(id, home)
      showToast(translate('ssh.back', { name }), 'info', { timeout: BACK_TOAST_MS, key: toastKey(id) })
      return
    }
  } finally {
    // A loop stopped by someone else leaves the state to whoever stopped it.
    if (loops.get(id) === loop) {
      loops.delete(id)
      ssh.reconnecting.delete(id)
    }
    if (!loop.stopped && !ssh.connected.has(id)) setState(id, 'lost')
  }
}

// ---------------------------------------------------------------------------------------------
// Events of the back end

export function onStatus(payload: unknown): void {
  if (!isRecord(payload) || typeof payload.id !== 'string') return
  const id = payload.id
  switch (payload.status) {
    case 'lost': {
      if (!ssh.connected.has(id)) return
      ssh.connected.delete(id)
      setState(id, 'lost')
      const entry = findConnection(id)
      if (!entry) return
      if (needsReconnect(id)) void reconnectLoop(id)
      else showLost(id, translate('ssh.lost', { name: displayName(entry) }))
      return
    }
    case 'connected':
      if (ssh.connected.has(id)) return
      markConnected(id, null)
      return
    case 'disconnected':
      ssh.connected.delete(id)
      setState(id, 'idle')
      return
  }
}

// A question of the back end joins the queue.
export function onPrompt(payload: unknown): void {
  if (!isRecord(payload) || typeof payload.id !== 'number') return
  if (payload.kind !== 'host' && payload.kind !== 'secret' && payload.kind !== 'keyboard') return
  if (ssh.prompts.some((prompt) => prompt.id === payload.id)) return
  ssh.prompts.push(payload as unknown as SshPrompt)
}

// The back end took a question back ("ssh-prompt-withdrawn"): its attempt ended, or it was put
// to a window that closed. It leaves the queue unanswered.
export function onPromptWithdrawn(payload: unknown): void {
  if (isRecord(payload) && typeof payload.id === 'number') withdrawPrompt(payload.id)
}

export function withdrawPrompt(id: number): void {
  const at = ssh.prompts.findIndex((prompt) => prompt.id === id)
  if (at >= 0) ssh.prompts.splice(at, 1)
}

// Answers the first question of the queue; null declines.
export function answerPrompt(value: unknown): void {
  const first = ssh.prompts.shift()
  if (!first) return
  void Promise.resolve()
    .then(() => backend.sshAnswer(first.id, value ?? null))
    .catch(ignore)
}

// ---------------------------------------------------------------------------------------------
// Start-up, once per window

export async function startConnections(): Promise<() => void> {
  const stops: (() => void)[] = []
  await loadConnections()
  const subscribe = async (promise: Promise<() => Promise<void>>) => {
    try {
      const end = await promise
      stops.push(() => void end().catch(ignore))
    } catch {
      // A subscription that failed leaves the window without that event.
    }
  }
  await subscribe(backend.onSshPrompt(onPrompt))
  await subscribe(backend.onSshPromptWithdrawn(onPromptWithdrawn))
  await subscribe(backend.onSshStatus(onStatus))
  if (typeof window !== 'undefined') {
    window.addEventListener('online', wakeReconnects)
    stops.push(() => window.removeEventListener('online', wakeReconnects))
  }
  let live: unknown = []
  try {
    live = await backend.sshLive()
  } catch {
    live = []
  }
  if (Array.isArray(live)) for (const id of live) if (typeof id === 'string' && !ssh.connected.has(id)) markConnected(id, null)
  return () => stops.splice(0).forEach((stop) => stop())
}
