// The window's project trees ("project", and "consult" for a consulted project) and what other
// modules ask of them.
import { watch } from 'vue'
import { backend } from '../backend'
import { settings } from '../settings'
import { parseRemotePath } from '../workbench/model/workspace'
import { FolderTree, type TreeEntry, type TreeFilters } from './tree'

export { FolderTree, isInside, type TreeEntry, type TreeFilters, type TreeRow } from './tree'

const stringList = (value: unknown): string[] =>
  Array.isArray(value) ? value.filter((item): item is string => typeof item === 'string') : []

export function treeFilters(): TreeFilters {
  return {
    showHidden: settings.show_hidden_files !== false,
    folderExcludes: stringList(settings.folder_exclude_patterns),
    fileExcludes: stringList(settings.file_exclude_patterns),
    useGitignore: settings.use_gitignore === true,
  }
}

interface RemoteEntry {
  name: string
  isDir: boolean
  isLink: boolean
  size: number
  modified: number | null
}

// Names in the order of a local listing: numbers by their value, letters without case. One
// collator for every listing: a comparison through `localeCompare` builds its own each time,
// which a folder of thousands of entries pays for seconds. It is made at the first sort: the
// engine's first collator loads its locale data, which a window without a project would pay for
// at its start for nothing.
let collator: Intl.Collator | null = null
const byName = (a: string, b: string) => (collator ??= new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' })).compare(a, b)

// A server folder ("ssh://<connection>/<path>") is listed over its connection: folders first,
// hidden names only when the settings show them.
export async function listRemote(location: string, filters: TreeFilters): Promise<TreeEntry[]> {
  const remote = parseRemotePath(location)
  if (!remote) return []
  const entries = (await backend.sshList(remote.connection, remote.path)) as RemoteEntry[]
  return entries
    .filter((entry) => filters.showHidden || !entry.name.startsWith('.'))
    .map((entry) => ({
      name: entry.name,
      isDir: entry.isDir,
      size: entry.size,
      modified: (entry.modified ?? 0) * 1000,
      symlink: entry.isLink,
    }))
    .sort((a, b) => Number(b.isDir) - Number(a.isDir) || byName(a.name, b.name) || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0))
}

const list = (path: string, filters: TreeFilters) =>
  path.startsWith('ssh://') ? listRemote(path, filters) : (backend.treeList(path, filters) as Promise<TreeEntry[]>)

export const trees = {
  project: new FolderTree(list, treeFilters),
  consult: new FolderTree(list, treeFilters),
}
export type TreeKind = keyof typeof trees

// The filters changed: every listing shown is read again with them.
watch(
  () => JSON.stringify(treeFilters()),
  () => {
    for (const tree of Object.values(trees)) void tree.reloadAll()
  },
)

// Scrolls the selected row into view, once the component drew it; set by the component.
const scrollers = new Map<TreeKind, () => void>()
export function setTreeScroller(kind: TreeKind, scroll: (() => void) | null): void {
  if (scroll) scrollers.set(kind, scroll)
  else scrollers.delete(kind)
}

// Expands the tree down to a path and selects it.
export async function revealInTree(path: string, select = true): Promise<void> {
  for (const [kind, tree] of Object.entries(trees) as [TreeKind, FolderTree][]) {
    if (await tree.reveal(path, select)) {
      scrollers.get(kind)?.()
      return
    }
  }
}

// Reads the given folders again where a tree shows them (the watcher's "tree-changed").
export async function refreshTreeFolders(folders: string[]): Promise<void> {
  await Promise.all(Object.values(trees).map((tree) => tree.refresh(folders)))
}
