// The rows each palette kind lists, gathered from the workbench, the command registry and the
// file index.
import { backend } from '../../backend'
import { plural, translate } from '../../i18n'
import { bookmarkPositions, clipboardHistory, pasteText } from '../../editor'
import { flattenSymbols, outline, symbolPath } from '../../outline'
import { settingsStore } from '../../settings'
import {
  activateTab,
  currentEditorView,
  currentTextTab,
  localFolders,
  openFolderAsk,
  openPath,
  pendingReveal,
  recentFiles,
  recentProjects,
  tabPath,
  tabWithPath,
  tabsByRecentUse,
  type Tab,
} from '../../workbench/model'
import { keysForCommand } from '../keymap'
import { openLocation, recentLocations } from '../navigation'
import { canRunCommand, listCommands, runCommand } from '../registry'
import { goToPlace } from '../../workbench/views/place'
import type { SymbolKind } from './symbols'

export interface PaletteItem {
  key: string
  kind: 'tab' | 'file' | 'action' | 'location'
  label: string
  detail?: string
  keys?: string
  dirty?: boolean
  untitled?: boolean
  name?: string
  language?: string
  score?: number
  marks?: number[] | null
  path?: string | null
  tabId?: string | null
  symbol?: SymbolKind
  depth?: number
  run: () => unknown
}

export const lastSegment = (path: string) => path.split(/[/\\]/).pop() ?? path

function tabDetail(tab: Tab): string | undefined {
  if (tab.kind === 'text') {
    if (tab.doc.remote) return `${tab.doc.remote.name}:${tab.doc.remote.path}`
    if (!tab.doc.path) return translate('palette.untitled')
    return tab.doc.path
  }
  if (tab.kind === 'large') return tab.info.path
  return undefined
}

export function tabItems(): PaletteItem[] {
  return tabsByRecentUse().map((tab) => {
    const untitled = tab.kind === 'text' && !tab.doc.path && !tab.doc.remote
    return {
      key: `tab:${tab.id}`,
      kind: 'tab',
      label: tab.title,
      detail: tabDetail(tab),
      dirty: tab.dirty,
      untitled,
      name: tab.kind === 'text' ? tab.doc.name : tab.kind === 'large' ? lastSegment(tab.info.path) : undefined,
      language: tab.kind === 'text' ? tab.doc.language : undefined,
      path: tabPath(tab) ?? null,
      tabId: tab.id,
      run: () => activateTab(tab.id),
    }
  })
}

// Recent files; `includeOpen` lists those open in a tab too (the "recent" kind, whose rows carry
// no path).
export function recentItems(includeOpen: boolean): PaletteItem[] {
  return recentFiles.value
    .filter((path) => includeOpen || !tabWithPath(path))
    .map((path) => ({
      key: `file:${path}`,
      kind: 'file',
      label: lastSegment(path),
      name: lastSegment(path),
      detail: path,
      path: includeOpen ? null : path,
      run: () => openPath(path),
    }))
}

export function commandItems(): PaletteItem[] {
  return listCommands()
    .filter((command) => !command.hidden && canRunCommand(command.id))
    .map((command) => ({
      key: `action:${command.id}`,
      kind: 'action',
      label: command.title(),
      detail: command.category?.(),
      keys: keysForCommand(command.id),
      run: () => runCommand(command.id),
    }))
}

export function locationItems(): PaletteItem[] {
  return [...recentLocations].reverse().map((location, index) => {
    const tab = tabsByRecentUse().find((t) => t.id === location.tabId)
    return {
      key: `loc:${index}`,
      kind: 'location',
      label: tab?.title ?? location.path ?? '?',
      detail: location.path ?? undefined,
      run: () => openLocation(location),
    }
  })
}

// The outline of the active text document, when an editor shows it; `selected` is the row of the
// innermost symbol around the caret (0 when none).
export function structureItems(): { items: PaletteItem[]; selected: number } {
  const tab = currentTextTab()
  const view = currentEditorView()
  if (!tab || !tab.doc.loaded || !view) return { items: [], selected: 0 }
  const state = view.state
  const symbols = outline(state, tab.doc.language)
  const flat = flattenSymbols(symbols)
  const innermost = symbolPath(symbols, state.selection.main.head).pop()
  const items = flat.map(({ symbol, depth }): PaletteItem => ({
    key: `sym:${symbol.at}:${symbol.name}`,
    kind: 'action',
    label: symbol.name,
    detail: translate(`structure.kind.${symbol.kind}`),
    symbol: symbol.kind,
    depth,
    run: () => {
      const live = currentEditorView()
      if (!live) return
      const line = live.state.doc.lineAt(Math.min(symbol.at, live.state.doc.length))
      goToPlace(live, line.number, symbol.at - line.from + 1)
    },
  }))
  return { items, selected: Math.max(0, flat.findIndex((entry) => entry.symbol === innermost)) }
}

// Bookmarks of every text tab, most recently used first: a loaded document's from its state, an
// unloaded one's from what it kept.
export function bookmarkItems(): PaletteItem[] {
  const items: PaletteItem[] = []
  for (const tab of tabsByRecentUse()) {
    if (tab.kind !== 'text') continue
    const state = tab.doc.state
    const positions = state ? bookmarkPositions(state) : tab.doc.keptBookmarks
    positions.forEach((at, index) => {
      const line = state ? state.doc.lineAt(Math.min(at, state.doc.length)) : null
      const text = line?.text.trim().slice(0, 100)
      items.push({
        key: `bm:${tab.id}:${index}`,
        kind: 'location',
        label: line ? text || translate('palette.emptyLine') : translate('palette.bookmarkUnloaded'),
        detail: line ? `${tab.title}:${line.number}` : tab.title,
        name: tab.doc.name,
        run: () => {
          activateTab(tab.id)
          if (line) pendingReveal.value = { tabId: tab.id, line: line.number, col: 1 }
        },
      })
    })
  }
  return items
}

// The clipboard history, latest first; choosing one pastes it over the selection.
export function pasteItems(): PaletteItem[] {
  return clipboardHistory.map((text, index) => {
    const lines = text.split('\n').length
    return {
      key: `paste:${index}`,
      kind: 'action',
      label: (text.split('\n').find((l) => l.trim() !== '') ?? '').trim().slice(0, 120),
      detail: lines > 1 ? plural(lines, 'palette.lines.one', 'palette.lines.other', { count: lines }) : undefined,
      run: () => {
        const view = currentEditorView()
        if (view) pasteText(view, text)
      },
    }
  })
}

export function projectItems(): PaletteItem[] {
  return recentProjects.value.map((project) => ({
    key: `proj:${project.path}`,
    kind: 'action',
    label: project.label || project.name,
    detail: project.path,
    run: () => openFolderAsk(project.path),
  }))
}

// A path shown relative to the project folder that holds it.
export function relativeToFolders(path: string, folders: readonly string[]): string {
  for (const folder of folders) {
    const prefix = folder.endsWith('/') ? folder : `${folder}/`
    if (path.startsWith(prefix)) return path.slice(prefix.length)
  }
  return path
}

export interface IndexHit {
  path: string
  score: number
  indices: number[]
}

export function hitItems(hits: readonly IndexHit[], folders: readonly string[]): PaletteItem[] {
  return hits
    .filter((hit) => !tabWithPath(hit.path))
    .map((hit) => {
      const name = lastSegment(hit.path)
      const nameStart = hit.path.length - name.length
      return {
        key: `pf:${hit.path}`,
        kind: 'file',
        label: name,
        name,
        detail: relativeToFolders(hit.path, folders),
        marks: hit.indices.filter((i) => i >= nameStart).map((i) => i - nameStart),
        score: hit.score,
        path: hit.path,
        run: () => openPath(hit.path),
      }
    })
}

// The filters the file index and the find panel use, from the settings.
export function indexFilters() {
  const s = settingsStore.settings
  const list = (v: unknown) => (Array.isArray(v) ? v.map(String) : [])
  return {
    folderExcludes: [...list(s.folder_exclude_patterns), ...list(s.index_exclude_patterns)],
    fileExcludes: list(s.file_exclude_patterns),
    showHidden: s.show_hidden_files === true,
    useGitignore: s.search_use_gitignore !== false,
  }
}

// Builds of the index one question makes at most: a file made, removed or renamed drops the
// window's index, and it may do so between a build and the query after it.
const INDEX_BUILDS = 3

/**
 * Asks the window's file index, building it (first, with `buildFirst`) when there is none. The
 * back end answers null when the window has no index, which is not "no file": it is built and
 * asked again, and when the files keep changing the question fails rather than answer nothing.
 */
export async function askFileIndex(text: string, limit: number, buildFirst = false): Promise<IndexHit[]> {
  const folders = localFolders()
  let build = buildFirst
  for (let built = 0; ; ) {
    if (build) {
      await backend.filesIndex(folders, indexFilters())
      built++
    }
    const hits = (await backend.filesQuery(text, limit)) as IndexHit[] | null
    // An empty answer from an index built before is asked again of a fresh one.
    if (hits && (hits.length || build)) return hits
    if (built >= INDEX_BUILDS) break
    build = true
  }
  throw new Error('The file index of this window is not ready: its files kept changing while it was built. Try again.')
}

// Whether the palette asks the file index about a text at all: a blank text, or a window without a
// folder on this computer, lists no file.
export function indexAnswers(text: string): boolean {
  return text.trim() !== '' && localFolders().length > 0
}

// Asks the window's file index for the palette; fails when the index could not be had.
export async function queryFileIndex(text: string): Promise<IndexHit[]> {
  if (!indexAnswers(text)) return []
  return askFileIndex(text, 60)
}
