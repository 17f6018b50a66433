// The find-in-files commands take over the registry's records of the same ids, keeping their
// titles, categories and keys.
import { getCommand, registerCommands, type Command } from '../commands/registry'
import { openPalette, paletteState } from '../commands/palette/state'
import { currentEditorView, currentTab, tabPath, workspace } from '../workbench/model'
import { findState, stepResult } from './state'

function parentFolder(path: string): string | null {
  if (path.startsWith('ssh://')) {
    const at = path.lastIndexOf('/')
    return at > 'ssh://'.length ? path.slice(0, at) : null
  }
  const at = path.lastIndexOf('/')
  if (at < 0) return null
  return at === 0 ? '/' : path.slice(0, at)
}

// The folder to search: the one asked for; else, with no folder open, the active file's folder.
function targetFolder(arg: unknown): string | null {
  const asked = arg && typeof arg === 'object' ? (arg as { folder?: unknown }).folder : undefined
  if (typeof asked === 'string' && asked) return asked
  if (workspace.folders.length) return null
  const tab = currentTab()
  const path = tab ? tabPath(tab) : undefined
  return path ? parentFolder(path) : null
}

/** Opens the find-in-files panel, in replace mode when asked; the selection becomes the pattern. */
export function openFindInFiles(replace: boolean, arg?: unknown): void {
  findState.folder = targetFolder(arg)
  const view = currentEditorView()
  if (view) {
    const selection = view.state.selection.main
    const text = view.state.sliceDoc(selection.from, selection.to)
    if (text && !text.includes('\n')) findState.pattern = text
  }
  const open = paletteState.value
  if (open?.kind === 'findInFiles' && open.replace !== replace) paletteState.value = { ...open, replace, again: open.again + 1 }
  else openPalette('findInFiles', 0, replace)
}

const records: [id: string, run: Command['run']][] = [
  ['find.inFiles', (arg) => openFindInFiles(false, arg)],
  ['find.replaceInFiles', (arg) => openFindInFiles(true, arg)],
  ['find.nextResult', () => stepResult(1)],
  ['find.previousResult', () => stepResult(-1)],
]

export function registerFindCommands(): void {
  const replaced: Command[] = []
  for (const [id, run] of records) {
    const known = getCommand(id)
    if (known) replaced.push({ ...known, enabled: undefined, run })
  }
  registerCommands(replaced)
}
