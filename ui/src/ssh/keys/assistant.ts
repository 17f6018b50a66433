// The key assistant's rules, free of the dialog: the proposed file name, the key chosen at
// first, the servers chosen at first, how a connection logs in now, and the run of one server.
import { backend } from '../../backend'
import { errorText, translate } from '../../i18n'
import { connSpec, connect, connectionStatus, findConnection, saveConnection, type SavedConnection } from '../store'
import { fileName, type KeyPairInfo } from './state'

export const KEY_NAME = /^[A-Za-z0-9_-][A-Za-z0-9._-]*$/

export function proposedName(keys: readonly KeyPairInfo[]): string {
  const taken = new Set(keys.map((k) => fileName(k.path)))
  if (!taken.has('id_ed25519')) return 'id_ed25519'
  const base = 'id_ed25519_zizuziz'
  if (!taken.has(base)) return base
  for (let n = 2; ; n++) if (!taken.has(base + n)) return base + n
}

// The first key some saved connection logs in with, else the first key.
export function firstKey(keys: readonly KeyPairInfo[], connections: readonly SavedConnection[]): KeyPairInfo | undefined {
  return keys.find((k) => connections.some((c) => c.keyPath === k.path)) ?? keys[0]
}

export function initialServers(ids: string[] | null, connections: readonly SavedConnection[]): string[] {
  if (ids) return ids.filter((id) => connections.some((c) => c.id === id))
  return connections.filter((c) => c.auth === 'password').map((c) => c.id)
}

export function loginNow(entry: SavedConnection, keyInUse: string | undefined): string {
  if (entry.auth === 'agent') return translate('ssh.keys.servers.byAgent')
  if (entry.auth === 'key' && entry.keyPath) {
    if (entry.keyPath === keyInUse) return translate('ssh.keys.servers.sameKey')
    return translate('ssh.keys.servers.byKey', { file: fileName(entry.keyPath) })
  }
  return translate('ssh.keys.servers.byPassword')
}

// "uvo-code " and today's date in UTC.
export function keyComment(now = new Date()): string {
  return 'uvo-code ' + now.toISOString().slice(0, 10)
}

export type RunState = 'waiting' | 'connecting' | 'installing' | 'done' | 'failed'
export interface Progress {
  state: RunState
  message?: string
}

function failureCode(failure: unknown): string | undefined {
  const code = (failure as { rudi?: unknown } | null)?.rudi
  return typeof code === 'string' ? code : undefined
}

export function failureMessage(failure: unknown): string {
  const code = failureCode(failure)
  if (code === 'ssh.keyRefused') return translate('ssh.keys.error.refused')
  if (code === 'ssh.cancelled') return translate('ssh.keys.error.cancelled')
  if (code === 'ssh.key') {
    const detail = (failure as { detail?: unknown }).detail
    return translate('ssh.keys.error.key', { detail: typeof detail === 'string' && detail ? detail : errorText(failure) })
  }
  return translate('ssh.keys.error.other', { detail: errorText(failure) })
}

// Connects, installs and tests the key on one server and switches it to the key; reports
// each step. The answer tells whether a kept password exists for it.
export async function runServer(
  id: string,
  key: KeyPairInfo,
  passphrase: string | null,
  keep: boolean,
  report: (p: Progress) => void,
): Promise<{ done: boolean; keptPassword: boolean }> {
  if (!findConnection(id)) return { done: false, keptPassword: false }
  report({ state: 'connecting' })
  const home = await connect(id)
  if (home === undefined) {
    report({ state: 'failed', message: connectionStatus(id).error ?? translate('ssh.keys.error.notConnected') })
    return { done: false, keptPassword: false }
  }
  const entry = findConnection(id)
  if (!entry) return { done: false, keptPassword: false }
  report({ state: 'installing' })
  let added = false
  try {
    const reply = (await backend.sshKeyInstall(connSpec(entry), key.path, passphrase, keep)) as { added?: unknown }
    added = reply?.added === true
  } catch (failure) {
    report({ state: 'failed', message: failureMessage(failure) })
    return { done: false, keptPassword: false }
  }
  const now = findConnection(id) ?? entry
  await saveConnection({ ...now, auth: 'key', keyPath: key.path })
  let keptPassword = false
  try {
    keptPassword = (await backend.sshHasSecret(id, true)) === true
  } catch {
    keptPassword = false
  }
  report({ state: 'done', message: translate(added ? 'ssh.keys.run.installed' : 'ssh.keys.run.already') })
  return { done: true, keptPassword }
}
