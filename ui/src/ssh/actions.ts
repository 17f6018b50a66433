// What the connections panel and the connection dialog do in the window: a server opened as a
// project folder, a server disconnected together with its folders, every server disconnected,
// removal after asking, and the one connection dialog.
import { shallowRef } from 'vue'
import { askUser } from '../dialogs/queue'
import { showToast } from '../dialogs/toasts'
import { errorText, plural, translate } from '../i18n'
import { trees } from '../tree'
import { addProjectFolder, allTabs, closeConsult, consultColumn, parseRemotePath, tabLocation, workspace } from '../workbench/model'
import {
  connect,
  defaultConnection,
  disconnect,
  displayName,
  findConnection,
  newConnectionId,
  removeConnection,
  saveConnection,
  setReconnectNeed,
  ssh,
  type SavedConnection,
} from './store'

const DONE_TOAST_MS = 5000

// "ssh://" + id + the remote path, with a "/" between them when the path has none.
export function remoteLocation(id: string, path: string): string {
  return `ssh://${id}${path.startsWith('/') ? path : '/' + path}`
}

const onConnection = (location: string, id: string) => parseRemotePath(location)?.connection === id

// The workbench needs a server after a drop while a project folder or a text tab is on it.
export function installReconnectNeed(): void {
  setReconnectNeed(
    (id) =>
      workspace.folders.some((folder) => onConnection(folder, id)) ||
      allTabs().some((tab) => {
        const place = tab.kind === 'text' ? tabLocation(tab) : undefined
        return place !== undefined && onConnection(place, id)
      }),
  )
}

export function address(entry: Pick<SavedConnection, 'user' | 'host' | 'port'>): string {
  return (entry.user ? entry.user + '@' : '') + entry.host + (entry.port && entry.port !== 22 ? ':' + entry.port : '')
}

export async function openAsProjectFolder(id: string): Promise<void> {
  const home = await connect(id)
  if (home === undefined) return
  const start = findConnection(id)?.remotePath.trim() ?? ''
  const location = remoteLocation(id, start || home)
  await addProjectFolder(location)
  trees.project.state.selected = location
  workspace.leftTool = 'project'
}

// The window lets go of the server's folders before the session ends.
export async function disconnectWithFolders(id: string): Promise<void> {
  const kept = workspace.folders.filter((folder) => !onConnection(folder, id))
  if (kept.length !== workspace.folders.length) workspace.folders = kept
  const consulted = consultColumn.value
  if (consulted && [consulted.root, ...consulted.folders].some((place) => onConnection(place, id))) closeConsult()
  await disconnect(id)
}

export async function disconnectAll(): Promise<void> {
  const ids = [...ssh.connected]
  if (!ids.length) return
  const count = ids.length
  const names = ids.map((id) => {
    const entry = findConnection(id)
    return entry ? displayName(entry) : id
  })
  const answer = await askUser(
    plural(count, 'ssh.disconnectAll.titleOne', 'ssh.disconnectAll.titleMany'),
    translate('ssh.disconnectAll.message', { names: names.join(', ') }),
    [
      { id: 'cancel', label: translate('dialog.cancel'), focus: true },
      { id: 'disconnect', label: plural(count, 'ssh.disconnectAll.doOne', 'ssh.disconnectAll.doMany'), danger: true },
    ],
    'cancel',
  )
  if (answer !== 'disconnect') return
  for (const id of ids) await disconnectWithFolders(id)
  showToast(plural(count, 'ssh.disconnectAll.doneOne', 'ssh.disconnectAll.doneMany'), 'info', { timeout: DONE_TOAST_MS })
}

export async function removeAsk(id: string): Promise<void> {
  const entry = findConnection(id)
  if (!entry) return
  const answer = await askUser(
    translate('ssh.panel.remove.title', { name: displayName(entry) }),
    translate('ssh.panel.remove.message'),
    [
      { id: 'cancel', label: translate('dialog.cancel'), focus: true },
      { id: 'remove', label: translate('ssh.panel.remove.do'), danger: true },
    ],
    'cancel',
  )
  if (answer !== 'remove') return
  await removeConnection(id)
  workspace.folders = workspace.folders.filter((folder) => !onConnection(folder, id))
}

export async function duplicate(id: string): Promise<void> {
  const entry = findConnection(id)
  if (!entry) return
  const copy: SavedConnection = {
    ...JSON.parse(JSON.stringify(entry)),
    id: newConnectionId(),
    name: translate('ssh.panel.copyName', { name: displayName(entry) }),
    favorite: false,
  }
  delete copy.last
  try {
    await saveConnection(copy)
  } catch (failure) {
    showToast(errorText(failure), 'error')
  }
}

// The one connection dialog: a copy of the entry being edited, or of a fresh one.
export const connectionDialog = shallowRef<SavedConnection | null>(null)

export function openConnectionDialog(id?: string): void {
  const entry = id ? findConnection(id) : undefined
  const base = entry ? (JSON.parse(JSON.stringify(entry)) as SavedConnection) : defaultConnection()
  connectionDialog.value = { ...base, agent: typeof base.agent === 'boolean' ? base.agent : true }
}
