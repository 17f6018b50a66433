// The OpenSSH import: the host aliases of ~/.ssh/config that are not saved yet become saved
// connections, with jump hosts linked among the aliases of the same run.
import { backend } from '../../backend'
import { askUser } from '../../dialogs/queue'
import { showToast } from '../../dialogs/toasts'
import { errorText, plural, translate } from '../../i18n'
import { address } from '../actions'
import { defaultConnection, displayName, findConnection, saveConnection, ssh, type SavedConnection } from '../store'

export interface OpenSshHost {
  name: string
  host: string
  port: number
  user: string
  identityFile: string | null
  jump: string | null
}

// A Match line of the config whose block was read as not matching: its command ("exec") was not
// run, or its "localnetwork" not looked up.
export interface OpenSshNote {
  criterion: string
  match: string
}

// An import's outcome replaces the one before it: imports a few seconds apart stacked copies of
// the same words, and a note that stays until dismissed outlived the import it was about.
const IMPORT_TOAST = 'ssh-import'

export function noteText(note: OpenSshNote): string {
  return translate(note.criterion === 'exec' ? 'ssh.import.notRun' : 'ssh.import.notLookedUp', { match: note.match })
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

// The saved connection a ProxyJump hop names: an alias of this run, an alias of the config
// saved before (by the address the config gives it, or by its name), else the saved connection
// of that address.
function namedHop(text: string, ids: Map<string, string>, hosts: readonly OpenSshHost[]): SavedConnection | undefined {
  const fresh = ids.get(text)
  if (fresh) return findConnection(fresh)
  const alias = hosts.find((h) => h.name === text)
  const sameAddress = (target: { host: string; port: number; user: string; name?: string }) =>
    ssh.connections.find((c) => c.host === target.host && c.port === target.port && c.user === target.user && (target.name === undefined || c.name === target.name))
  // Aliases may share an address: the one saved under the alias's name comes first.
  const byAlias = alias && (sameAddress({ ...alias, name: text }) ?? sameAddress(alias))
  if (byAlias) return byAlias
  const byName = ssh.connections.find((c) => c.name === text)
  if (byName) return byName
  const hop = parseHop(text)
  return hop ? sameAddress(hop) : undefined
}

// One run's links: the ids of the aliases it saved, and every connection it made.
interface Run {
  hosts: readonly OpenSshHost[]
  ids: Map<string, string>
  made: Set<string>
  linked: Set<string>
}

// Gives an alias of this run the jump host its own ProxyJump names, once.
async function linkAlias(run: Run, h: OpenSshHost): Promise<void> {
  if (run.linked.has(h.name)) return
  run.linked.add(h.name)
  const jump = h.jump ? await jumpChain(run, h.jump) : null
  const entry = findConnection(run.ids.get(h.name) ?? '')
  if (jump && entry) await save({ ...entry, jump })
}

// The connection a ProxyJump value goes through ("a,b" is a, then b). A later hop must go
// through the one before it: a connection this run made and left direct is linked so, while a
// connection saved before, or an alias with a way of its own, is never changed; a copy of it
// going that way is made instead.
async function jumpChain(run: Run, value: string): Promise<string | null> {
  let previous: string | null = null
  for (const text of value.split(',').map((hop) => hop.trim()).filter(Boolean)) {
    const alias = run.ids.has(text) ? run.hosts.find((h) => h.name === text) : undefined
    if (alias) await linkAlias(run, alias)
    let entry: SavedConnection | undefined = namedHop(text, run.ids, run.hosts)
    if (!entry) {
      const hop = parseHop(text)
      if (!hop) return null
      entry = { ...defaultConnection(), name: text, host: hop.host, port: hop.port, user: hop.user, jump: previous }
      await save(entry)
      run.made.add(entry.id)
    } else if (previous && entry.jump !== previous) {
      if (run.made.has(entry.id) && !entry.jump && !alias?.jump) {
        entry = { ...entry, jump: previous }
        await save(entry)
      } else {
        const through = findConnection(previous)
        const name: string = `${text} (${translate('ssh.import.through', { name: through ? displayName(through) : previous })})`
        const copy: SavedConnection | undefined = ssh.connections.find((c) => c.name === name && c.jump === previous)
        if (copy) entry = copy
        else {
          entry = { ...entry, id: defaultConnection().id, name, jump: previous, favorite: false, last: undefined }
          await save(entry)
          run.made.add(entry.id)
        }
      }
    }
    previous = entry.id
  }
  return previous
}

export async function importOpenssh(): Promise<void> {
  let hosts: OpenSshHost[] = []
  let notes: OpenSshNote[] = []
  try {
    const reply = (await backend.sshImportOpenssh()) as { hosts?: unknown; notes?: unknown } | null
    if (Array.isArray(reply?.hosts)) hosts = reply.hosts as OpenSshHost[]
    if (Array.isArray(reply?.notes)) notes = reply.notes as OpenSshNote[]
  } catch {
    hosts = []
  }
  // What the import could not read as ssh does goes with every result it shows.
  const told = notes.map(noteText)
  const fresh = notYetSaved(hosts)
  if (!fresh.length) {
    const text = translate(hosts.length ? 'ssh.import.none' : 'ssh.import.empty')
    showToast([text, ...told].join('\n'), 'info', { timeout: told.length ? 0 : 8000, key: IMPORT_TOAST })
    return
  }
  const answer = await askUser(
    plural(fresh.length, 'ssh.import.titleOne', 'ssh.import.titleMany'),
    [fresh.map((h) => `${h.name}: ${address(h)}`).join('\n'), ...(told.length ? ['', ...told] : [])].join('\n'),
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
  const run: Run = { hosts, ids, made: new Set(ids.values()), linked: new Set() }
  for (const h of fresh) await linkAlias(run, h)
  showToast(plural(fresh.length, 'ssh.import.doneOne', 'ssh.import.doneMany'), 'info', { key: IMPORT_TOAST })
}
