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
    const jump = h.jump ? ids.get(h.jump) : undefined
    const entry = findConnection(ids.get(h.name) ?? '')
    if (jump && entry) await save({ ...entry, jump })
  }
  showToast(plural(fresh.length, 'ssh.import.doneOne', 'ssh.import.doneMany'), 'info')
}
