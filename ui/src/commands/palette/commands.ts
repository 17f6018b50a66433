// The commands that open the palette take over the registry's records of the same ids, keeping
// their titles, categories and keys.
import { currentEditorView, loadProjects } from '../../workbench/model'
import { getCommand, registerCommands, type Command } from '../registry'
import { overlayState } from '../context'
import { openPalette, paletteState, type PaletteKind } from './state'

// The kinds each opener shows; bookmarks and the clipboard history open from their own commands.
const openers: [id: string, kind: PaletteKind, step: number][] = [
  ['navigate.searchEverywhere', 'everywhere', 0],
  ['navigate.gotoFile', 'files', 0],
  ['navigate.findAction', 'actions', 0],
  ['navigate.recentFiles', 'recent', 0],
  ['navigate.recentLocations', 'locations', 0],
  ['project.switch', 'projects', 0],
  ['tabs.list', 'tabs', 0],
  ['tabs.switcher', 'switcher', 1],
  ['tabs.switcherBack', 'switcher', -1],
  ['navigate.gotoSymbol', 'symbols', 0],
  ['navigate.gotoClass', 'classes', 0],
]

export function registerPaletteCommands(): void {
  // The "overlayVisible" and "editorFocus" key conditions follow the palette (find in files too).
  overlayState.paletteOpen = () => paletteState.value !== null
  const replaced: Command[] = []
  for (const [id, kind, step] of openers) {
    const known = getCommand(id)
    if (!known) continue
    replaced.push({
      ...known,
      enabled: undefined,
      run: () => {
        // Other windows add to the recent projects: the list is read again as it opens.
        if (kind === 'projects') void loadProjects().catch(() => undefined)
        openPalette(kind, step)
      },
    })
  }
  // Go to line and the file's structure ask the palette in a text editor; a large document
  // keeps its own handling.
  for (const [id, kind] of [['navigate.gotoLine', 'gotoLine'], ['navigate.fileStructure', 'structure']] as const) {
    const known = getCommand(id)
    if (!known) continue
    replaced.push({ ...known, run: (arg) => (currentEditorView() ? void openPalette(kind) : known.run(arg)) })
  }
  registerCommands(replaced)
}
