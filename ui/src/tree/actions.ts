// What the user does to files from the tree: new file, new folder, rename, delete, reveal.
import { backend } from '../backend'
import { askText, askUser } from '../dialogs/queue'
import { showToast } from '../dialogs/toasts'
import { errorText, translate } from '../i18n'
import { closeTab, openPath, tabPath, allTabs } from '../workbench/model'
import { baseName, isInside, joinPath, parentOf, validName, type FolderTree } from './tree'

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
    await backend.fsCreateFile(path)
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
    await backend.fsCreateDir(path)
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
  const moved = allTabs().filter((tab) => {
    const at = tabPath(tab)
    return !!at && isInside(at, path)
  })
  // Open files below the renamed item must not keep writing to the old place.
  if (moved.some((tab) => tab.dirty)) {
    showToast(translate('tree.renameDirty'), 'error', { timeout: 8000 })
    return null
  }
  try {
    await backend.fsRename(path, target)
  } catch (failure) {
    failed(failure)
    return null
  }
  for (const tab of moved) {
    const old = tabPath(tab)!
    await closeTab(tab.id, { force: true })
    await openPath(target + old.slice(path.length), { noFocus: true })
  }
  await tree.refresh([folder])
  tree.state.selected = target
  return target
}

export async function deleteItems(tree: FolderTree, paths: string[]): Promise<boolean> {
  if (paths.length === 0) return false
  const message =
    paths.length === 1 ? translate('tree.deleteOne', { name: baseName(paths[0]) }) : translate('tree.deleteMany', { count: paths.length })
  const answer = await askUser(
    translate('tree.deleteTitle'),
    message,
    [
      { id: 'cancel', label: translate('dialog.cancel') },
      { id: 'trash', label: translate('tree.moveToTrash'), danger: true, primary: true },
    ],
    'cancel',
  )
  if (answer !== 'trash') return false
  try {
    await backend.fsTrash(paths)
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
