// What the user does to files from the tree: new file, new folder, rename, delete, reveal,
// duplicate, copy and paste, and moving or copying dragged items into a folder.
import { shallowRef } from 'vue'
import { backend, readableName } from '../backend'
import { askText, askUser } from '../dialogs/queue'
import { showToast } from '../dialogs/toasts'
import { errorText, translate } from '../i18n'
import { closeTab, openPath, tabLocation, allTabs, parseRemotePath } from '../workbench/model'
import { refreshTreeFolders } from './index'
import { connectionReadOnly } from '../ssh/store'
// transfers
import { queueTransfer, type Direction } from '../transfers'
import { baseName, isInside, joinPath, parentOf, validName, type FolderTree } from './tree'

/** The server path of an "ssh://" path, refused before anything is sent when its connection is
 *  read-only: such a connection never creates, renames, deletes or changes anything there. */
export function writableRemote(path: string): { connection: string; path: string } | null {
  const remote = parseRemotePath(path)
  if (remote && connectionReadOnly(remote.connection)) throw { rudi: 'ssh.readOnly', message: 'read-only connection' }
  return remote
}

// The file operations of a tree row: over SFTP for "ssh://" paths, on this computer otherwise.
const files = {
  createFile: async (path: string) => {
    const remote = writableRemote(path)
    return remote ? backend.sshCreateFile(remote.connection, remote.path) : backend.fsCreateFile(path)
  },
  createDir: async (path: string) => {
    const remote = writableRemote(path)
    return remote ? backend.sshMkdir(remote.connection, remote.path) : backend.fsCreateDir(path)
  },
  rename: async (path: string, target: string) => {
    const remote = writableRemote(path)
    const to = parseRemotePath(target)
    return remote && to ? backend.sshRename(remote.connection, remote.path, to.path) : backend.fsRename(path, target)
  },
  // Servers have no trash: their items are removed.
  remove: async (paths: string[]) => {
    const local = paths.filter((path) => !parseRemotePath(path))
    const remotes = paths.map(writableRemote)
    for (const remote of remotes) if (remote) await backend.sshRemove(remote.connection, remote.path)
    if (local.length) await backend.fsTrash(local)
  },
}

function failed(failure: unknown): void {
  showToast(errorText(failure), 'error', { timeout: 8000 })
}

async function askName(title: string, initial: string): Promise<string | null> {
  const answer = await askText(title, undefined, initial, translate('dialog.ok'), translate('dialog.cancel'))
  if (answer === undefined) return null
  const name = answer.trim()
  if (!validName(name)) {
    if (name) showToast(translate('tree.badName', { name }), 'error', { timeout: 8000 })
    return null
  }
  return name
}

export async function newFile(tree: FolderTree, folder: string): Promise<string | null> {
  const name = await askName(translate('tree.newFile'), '')
  if (!name) return null
  const path = joinPath(folder, name)
  try {
    await files.createFile(path)
  } catch (failure) {
    failed(failure)
    return null
  }
  await tree.expand(folder)
  await tree.refresh([folder])
  tree.state.selected = path
  await openPath(path)
  return path
}

export async function newFolder(tree: FolderTree, folder: string): Promise<string | null> {
  const name = await askName(translate('tree.newFolder'), '')
  if (!name) return null
  const path = joinPath(folder, name)
  try {
    await files.createDir(path)
  } catch (failure) {
    failed(failure)
    return null
  }
  await tree.expand(folder)
  await tree.refresh([folder])
  tree.state.selected = path
  return path
}

export async function renameItem(tree: FolderTree, path: string): Promise<string | null> {
  const name = await askName(translate('tree.rename'), baseName(path))
  if (!name || name === baseName(path)) return null
  const folder = parentOf(path)
  const target = joinPath(folder, name)
  // A server file's tab has no local path, only its "ssh://" location.
  const moved = allTabs().filter((tab) => {
    const at = tabLocation(tab)
    return !!at && isInside(at, path)
  })
  // Open files below the renamed item must not keep writing to the old place.
  if (moved.some((tab) => tab.dirty)) {
    showToast(translate('tree.renameDirty'), 'error', { timeout: 8000 })
    return null
  }
  try {
    await files.rename(path, target)
  } catch (failure) {
    failed(failure)
    return null
  }
  for (const tab of moved) {
    const old = tabLocation(tab)!
    await closeTab(tab.id, { force: true })
    await openPath(target + old.slice(path.length), { noFocus: true })
  }
  await tree.refresh([folder])
  tree.state.selected = target
  return target
}

export async function deleteItems(tree: FolderTree, paths: string[]): Promise<boolean> {
  if (paths.length === 0) return false
  try {
    paths.forEach(writableRemote)
  } catch (failure) {
    failed(failure)
    return false
  }
  // Servers have no trash: the question must not promise one.
  const remote = paths.some((path) => parseRemotePath(path))
  const key = remote ? 'tree.deleteRemote' : 'tree.delete'
  const message =
    paths.length === 1 ? translate(`${key}One`, { name: readableName(baseName(paths[0])) }) : translate(`${key}Many`, { count: paths.length })
  const answer = await askUser(
    translate(`${key}Title`),
    message,
    [
      { id: 'cancel', label: translate('dialog.cancel') },
      {
        id: 'trash',
        label: translate(remote ? 'tree.deleteRemote' : 'tree.moveToTrash'),
        danger: true,
        primary: true,
      },
    ],
    'cancel',
  )
  if (answer !== 'trash') return false
  try {
    await files.remove(paths)
  } catch (failure) {
    failed(failure)
    return false
  }
  await tree.refresh([...new Set(paths.map(parentOf))])
  if (tree.state.selected && paths.some((p) => isInside(tree.state.selected!, p))) tree.state.selected = null
  return true
}

export async function revealItem(path: string): Promise<void> {
  try {
    await backend.fsReveal(path)
  } catch (failure) {
    failed(failure)
  }
}

/** Copies an item beside itself under a free name ("a copy.txt", "a copy 2.txt", …). */
export async function duplicateItem(tree: FolderTree, path: string): Promise<string | null> {
  let copy: string
  try {
    copy = String(await backend.fsDuplicate(path))
  } catch (failure) {
    failed(failure)
    return null
  }
  await tree.refresh([parentOf(path)])
  tree.state.selected = copy
  return copy
}

// The items the tree's Copy took, until the next Copy; shared by the window's trees.
export const copiedItems = shallowRef<string[]>([])

export function copyItems(paths: string[]): void {
  copiedItems.value = [...paths]
}

/**
 * Pastes the copied items into a folder. An item pasted into its own folder gets a free name
 * beside itself; elsewhere it keeps its name, and a name already taken there is replaced only
 * when the user says so (or both are kept, the copy under a free name). A server on either side
 * copies over SFTP.
 */
export async function pasteInto(tree: FolderTree, folder: string): Promise<string[]> {
  const paths = copiedItems.value
  if (paths.length === 0) return []
  if (parseRemotePath(folder) || paths.some((path) => parseRemotePath(path))) {
    await transferIntoFolder(paths, folder)
    return []
  }
  const made: string[] = []
  try {
    for (const path of paths) {
      const target = joinPath(folder, baseName(path))
      if (parentOf(path) === folder || path === target) {
        made.push(...((await backend.fsCopy([path], folder)) as string[]))
        continue
      }
      if (await backend.fsCopyTo(path, target, false)) {
        made.push(target)
        continue
      }
      const answer = await askUser(
        translate('drag.replaceTitle'),
        translate('drag.replaceOne', { name: baseName(path), folder: baseName(folder) }),
        [
          { id: 'skip', label: translate('drag.skip') },
          { id: 'both', label: translate('tree.keepBoth') },
          { id: 'replace', label: translate('drag.replace'), danger: true, primary: true },
        ],
        'skip',
      )
      if (answer === 'replace' && (await backend.fsCopyTo(path, target, true))) made.push(target)
      else if (answer === 'both') made.push(...((await backend.fsCopy([path], folder)) as string[]))
    }
  } catch (failure) {
    failed(failure)
  }
  await tree.expand(folder)
  await tree.refresh([folder])
  if (made.length) tree.state.selected = made[made.length - 1]
  return made
}

// The open tabs of files at or below these paths.
function tabsBelow(paths: string[]) {
  return allTabs().filter((tab) => {
    const at = tabLocation(tab)
    return !!at && paths.some((path) => isInside(at, path))
  })
}

/**
 * Moves items into a folder of the same tree. Open files among them follow to the new place; a
 * changed one stops the move, since its tab would go on writing to the old place.
 */
export async function moveIntoFolder(paths: string[], folder: string): Promise<boolean> {
  const moving = paths.filter((path) => parentOf(path) !== folder && path !== folder)
  if (moving.length === 0) return false
  const open = tabsBelow(moving)
  if (open.some((tab) => tab.dirty)) {
    showToast(translate('drag.moveDirty'), 'error', { timeout: 8000 })
    return false
  }
  try {
    await backend.fsMove(moving, folder)
  } catch (failure) {
    failed(failure)
    await refreshTreeFolders([...new Set([folder, ...moving.map(parentOf)])])
    return false
  }
  for (const tab of open) {
    const old = tabLocation(tab)!
    const source = moving.find((path) => isInside(old, path))!
    await closeTab(tab.id, { force: true })
    await openPath(joinPath(folder, baseName(source)) + old.slice(source.length), { noFocus: true })
  }
  await refreshTreeFolders([...new Set([folder, ...moving.map(parentOf)])])
  return true
}

/** Copies items into a folder; items whose names are taken there are replaced only when asked. */
export async function copyIntoFolder(paths: string[], folder: string): Promise<boolean> {
  let conflicts: string[]
  try {
    const reply = (await backend.fsCopyInto(paths, folder, false)) as { conflicts?: unknown }
    conflicts = Array.isArray(reply?.conflicts) ? reply.conflicts.filter((p): p is string => typeof p === 'string') : []
  } catch (failure) {
    failed(failure)
    await refreshTreeFolders([folder])
    return false
  }
  if (conflicts.length) {
    const message =
      conflicts.length === 1
        ? translate('drag.replaceOne', { name: baseName(conflicts[0]), folder: baseName(folder) })
        : translate('drag.replaceMany', { count: conflicts.length, folder: baseName(folder) })
    const answer = await askUser(
      translate('drag.replaceTitle'),
      message,
      [
        { id: 'skip', label: translate('drag.skip') },
        { id: 'replace', label: translate('drag.replace'), danger: true, primary: true },
      ],
      'skip',
    )
    if (answer === 'replace') {
      const taken = new Set(conflicts)
      try {
        await backend.fsCopyInto(
          paths.filter((path) => taken.has(joinPath(folder, baseName(path)))),
          folder,
          true,
        )
      } catch (failure) {
        failed(failure)
      }
    }
  }
  await refreshTreeFolders([folder])
  return true
}

// transfers
/**
 * How dragged items reach a folder when a server is on either side: an upload, a download, or a
 * copy between two servers; null when the items cannot go there that way (mixed or same-server items).
 */
export function transferInto(
  paths: string[],
  folder: string,
): { direction: Direction; connection: string; sources: string[]; target: string; targetConnection: string | null } | null {
  const into = parseRemotePath(folder)
  const from = paths.map(parseRemotePath)
  if (paths.length === 0) return null
  if (from.every((r) => !r)) {
    return into ? { direction: 'upload', connection: into.connection, sources: paths, target: into.path, targetConnection: null } : null
  }
  if (!from.every((r) => r) || new Set(from.map((r) => r!.connection)).size !== 1) return null
  const connection = from[0]!.connection
  const sources = from.map((r) => r!.path)
  if (!into) return { direction: 'download', connection, sources, target: folder, targetConnection: null }
  if (into.connection === connection) return null
  return { direction: 'between', connection, sources, target: into.path, targetConnection: into.connection }
}

/** Queues the copy of `paths` into `folder` over SFTP; the tree reads the folder again when it ends. */
export async function transferIntoFolder(paths: string[], folder: string): Promise<boolean> {
  const plan = transferInto(paths, folder)
  if (!plan) return false
  const many = paths.length > 1
  const key = plan.direction === 'upload' ? 'transfer.upload' : plan.direction === 'download' ? 'transfer.download' : 'transfer.between'
  const title = translate(many && plan.direction !== 'between' ? `${key}Many` : key, {
    name: baseName(paths[0]),
    count: paths.length,
    target: baseName(folder),
  })
  return queueTransfer({ ...plan, title, ended: () => void refreshTreeFolders([folder]) })
}
