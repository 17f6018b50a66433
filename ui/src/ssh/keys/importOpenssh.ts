// The OpenSSH import: the host aliases of ~/.ssh/config that are not saved yet become saved
// connections, with jump hosts linked among the aliases of the same run.
import { backend } from '../../backend'
import { askUser } from '../../dialogs/queue'
import { showToast } from '../../dialogs/toasts'
import { errorText, plural, translate } from '../../i18n'
import { address } from '../actions'
import { defaultConnection, findConnection, saveConnection, ssh } from '../store'

export interface OpenSshHost {
  name: string
  host: string
  port: number
  user: string
  identityFile: string | null
  jump: string | null
}

export function notYetSaved(hosts: readonly OpenSshHost[]): OpenSshHost[] {
  return hosts.filter((h) => !ssh.connections.some((c) => c.host === h.host && c.user === h.user && c.port === h.port))
}

async function save(entry: Parameters<typeof saveConnection>[0]): Promise<void> {
  try {
    await saveConnection(entry)
  } catch (failure) {
    showToast(errorText(failure), 'error')
  }
}

/** One ProxyJump hop, "[user@]host[:port]" (a bracketed IPv6 address keeps its colons). */
export function parseHop(text: string): { user: string; host: string; port: number } | null {
  const at = text.lastIndexOf('@')
  const user = at >= 0 ? text.slice(0, at) : ''
  let rest = at >= 0 ? text.slice(at + 1) : text
  let port = 22
  const bracketed = /^\[([^\]]+)\](?::(\d+))?$/.exec(rest)
  if (bracketed) {
    rest = bracketed[1]
    if (bracketed[2]) port = Number(bracketed[2])
  } else {
    const colon = rest.lastIndexOf(':')
    if (colon >= 0 && rest.indexOf(':') === colon) {
      port = Number(rest.slice(colon + 1))
      rest = rest.slice(0, colon)
    }
  }
  if (!rest || !Number.isInteger(port) || port < 1 || port > 65535) return null
  return { user, host: rest, port }
}

// The connection a ProxyJump value goes through: each hop ("a,b" is a, then b) is an alias of
// this import, a saved connection of the same address, or a new one; a later hop goes through
// the one before it when it has no jump host of its own.
async function jumpChain(value: string, ids: Map<string, string>): Promise<string | null> {
  let previous: string | null = null
  for (const text of value.split(',').map((hop) => hop.trim()).filter(Boolean)) {
    let id = ids.get(text) ?? null
    if (!id) {
      const hop = parseHop(text)
      if (!hop) return null
      const saved = ssh.connections.find((c) => c.host === hop.host && c.port === hop.port && c.user === hop.user)
      if (saved) id = saved.id
      else {
        const entry = { ...defaultConnection(), name: text, host: hop.host, port: hop.port, user: hop.user }
        await save(entry)
        id = entry.id
      }
    }
    const entry = findConnection(id)
    if (previous && entry && !entry.jump) await save({ ...entry, jump: previous })
    previous = id
  }
  return previous
}

export async function importOpenssh(): Promise<void> {
  let hosts: OpenSshHost[] = []
  try {
    hosts = ((await backend.sshImportOpenssh()) as OpenSshHost[]) ?? []
  } catch {
    hosts = []
  }
  const fresh = notYetSaved(hosts)
  if (!fresh.length) {
    showToast(translate(hosts.length ? 'ssh.import.none' : 'ssh.import.empty'), 'info', { timeout: 8000 })
    return
  }
  const answer = await askUser(
    plural(fresh.length, 'ssh.import.titleOne', 'ssh.import.titleMany'),
    fresh.map((h) => `${h.name}: ${address(h)}`).join('\n'),
    [
      { id: 'cancel', label: translate('dialog.cancel') },
      { id: 'import', label: translate('ssh.import.do'), primary: true, focus: true },
    ],
    'cancel',
  )
  if (answer !== 'import') return
  const ids = new Map<string, string>()
  for (const h of fresh) {
    const entry = { ...defaultConnection(), name: h.name, host: h.host, port: h.port, user: h.user }
    if (h.identityFile) Object.assign(entry, { auth: 'key', keyPath: h.identityFile })
    else entry.auth = 'password'
    ids.set(h.name, entry.id)
    await save(entry)
  }
  for (const h of fresh) {
    const entry = findConnection(ids.get(h.name) ?? '')
    const jump = entry && h.jump ? await jumpChain(h.jump, ids) : null
    if (jump && entry) await save({ ...entry, jump })
  }
  showToast(plural(fresh.length, 'ssh.import.doneOne', 'ssh.import.doneMany'), 'info')
}
