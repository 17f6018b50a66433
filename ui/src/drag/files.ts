// Files dropped on the window by another program (the desktop shell reports the drop): on a row
// of the project tree they are copied into its folder (uploaded when it is on a server);
// elsewhere folders open as projects and files as tabs.
import { backend } from '../backend'
import { shell } from '../shell'
import { copyIntoFolder, transferInto, transferIntoFolder } from '../tree/actions'
import { parentOf } from '../tree/tree'
import { openFolderAsk, openPaths } from '../workbench/model'

export const FILE_DROP_EVENT = 'uvo:file-drop'

const LOOK_INSIDE = { showHidden: true, folderExcludes: [], fileExcludes: [], useGitignore: false }

/** A drop at `position` in physical pixels, as the shell reports it. */
export async function dropFiles(paths: string[], position: { x: number; y: number }): Promise<void> {
  if (paths.length === 0) return
  const ratio = window.devicePixelRatio || 1
  const element = typeof document.elementFromPoint === 'function' ? document.elementFromPoint(position.x / ratio, position.y / ratio) : null
  const row = element?.closest<HTMLElement>('[data-path]')
  const rowPath = row?.dataset.path
  if (row && rowPath) {
    const folder = row.hasAttribute('data-dir') ? rowPath : parentOf(rowPath)
    // A local copy cannot reach a server folder: that goes through the transfers.
    if (transferInto(paths, folder)) await transferIntoFolder(paths, folder)
    else await copyIntoFolder(paths, folder)
    return
  }
  const files: string[] = []
  for (const path of paths) {
    // Only a folder can be listed.
    const isFolder = await Promise.resolve()
      .then(() => backend.treeList(path, LOOK_INSIDE))
      .then(
        () => true,
        () => false,
      )
    if (isFolder) await openFolderAsk(path)
    else files.push(path)
  }
  if (files.length) await openPaths(files)
}

function dropOf(value: unknown): { paths: string[]; position: { x: number; y: number } } | null {
  if (!value || typeof value !== 'object') return null
  const { type, paths, position } = value as Record<string, unknown>
  if (type !== 'drop' || !Array.isArray(paths) || !position || typeof position !== 'object') return null
  const { x, y } = position as Record<string, unknown>
  if (typeof x !== 'number' || typeof y !== 'number') return null
  return { paths: paths.filter((path): path is string => typeof path === 'string'), position: { x, y } }
}

/** Follows the shell's reports of files dropped on this window (inside the desktop shell). */
export async function listenForFileDrops(): Promise<() => void> {
  if (shell().kind !== 'desktop') return () => undefined
  const end = await shell().listen(FILE_DROP_EVENT, (record) => {
    const drop = dropOf(record.payload)
    if (drop) void dropFiles(drop.paths, drop.position).catch(() => undefined)
  })
  return () => void end().catch(() => undefined)
}
