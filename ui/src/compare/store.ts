// Comparison tabs: opening them from files, folders, tabs, the saved text, the clipboard and HEAD,
// and what the commands and the status bar reach of the live comparisons.
import type { EditorView } from '@codemirror/view'
import { reactive, ref } from 'vue'
import { backend } from '../backend'
import { showToast } from '../dialogs/toasts'
import { askHeadText, documentLocation } from '../editor/gutters'
import { errorText, translate } from '../i18n'
import {
  activateTab,
  baseName,
  currentTab,
  findTab,
  groupOfTab,
  groupViews,
  insertTab,
  largeLimits,
  newTabId,
  parseRemotePath,
  tabPath,
  tabWithPath,
  type CompareTab,
  type Tab,
  type TextHeader,
  type TextTab,
} from '../workbench/model'
import { openPalette, setPalettePick } from '../commands/palette/state'

// One side of a text comparison: a document open in a tab (edited in place), a file read by the
// view (editable, saved from the comparison tab), or a fixed text (read-only). A fixed text that is
// a tab's saved text (`savedOf`, the tab's id) follows that tab's saves.
export type TextSideSpec =
  | { kind: 'doc'; tabId: string; label: string }
  | { kind: 'file'; path: string; label: string }
  | { kind: 'text'; text: string; label: string; language: string | null; savedOf?: string }

export type CompareSpec =
  | { mode: 'text'; left: TextSideSpec; right: TextSideSpec }
  | { mode: 'large'; left: string; right: string }
  | { mode: 'folders'; left: string; right: string }

export interface CompareControls {
  next(): void
  previous(): void
  copyToRight(): void
  copyToLeft(): void
}

// The live comparisons by tab id ("sync" for the synced groups), filled by their views.
export const compareControls = new Map<string, CompareControls>()
// A status text per comparison tab id, and one under "sync" while groups are synced.
export const comparisonStatus = reactive<Record<string, string>>({})

export const SYNC_ID = 'sync'
export const groupSync = ref(false)
export function groupSyncOn(): boolean {
  return groupSync.value
}

// File texts already read while deciding how to compare, handed to the view that shows them.
export type OpenedText = TextHeader & { text: string }
export const openedSides = new Map<string, { left?: OpenedText; right?: OpenedText }>()

/**
 * The editor that shows a text tab: its group's, while the tab is that group's active tab. A
 * group's editor keeps the last text state it showed when a comparison tab takes its place; an
 * edit sent there would not reach the document.
 */
export function viewShowing(tab: TextTab): EditorView | undefined {
  const group = groupOfTab(tab.id)
  if (!group || group.activeId !== tab.id) return undefined
  const view = groupViews.get(group.id)
  return view && view.state === tab.doc.state ? view : undefined
}

export function specOf(tab: CompareTab): CompareSpec {
  return tab.spec as unknown as CompareSpec
}

/** The controls of the comparison the commands act on: the active comparison tab's, else the synced groups'. */
export function activeControls(): CompareControls | undefined {
  const tab = currentTab()
  if (tab?.kind === 'compare') return compareControls.get(tab.id)
  return groupSync.value ? compareControls.get(SYNC_ID) : undefined
}

function openTab(spec: CompareSpec, title: string): CompareTab {
  const tab: CompareTab = {
    kind: 'compare',
    id: newTabId('compare'),
    title,
    dirty: false,
    preview: false,
    spec: spec as unknown as CompareTab['spec'],
  }
  insertTab(tab)
  activateTab(tab.id)
  return findTab(tab.id) as CompareTab
}

function titleOf(left: string, right: string): string {
  return translate('compare.title', { left, right })
}

function failed(error: unknown): undefined {
  showToast(errorText(error), 'error', { timeout: 8000 })
  return undefined
}

function loadedTextTab(tab: Tab | undefined): tab is TextTab {
  return tab?.kind === 'text' && tab.doc.loaded
}

function sideFor(path: string): TextSideSpec {
  const open = tabWithPath(path)
  if (loadedTextTab(open)) return { kind: 'doc', tabId: open.id, label: open.title }
  return { kind: 'file', path, label: baseName(path) }
}

/** Opens a text comparison of two sides. */
export function openTextComparison(left: TextSideSpec, right: TextSideSpec): CompareTab {
  return openTab({ mode: 'text', left, right }, titleOf(left.label, right.label))
}

async function readSide(path: string): Promise<OpenedText> {
  const { maxBytes, maxLine } = largeLimits()
  const remote = parseRemotePath(path)
  if (remote) return (await backend.sshTextOpen(remote.connection, remote.path, { maxBytes, maxLine })) as OpenedText
  return (await backend.textOpen(path, { maxBytes, maxLine })) as OpenedText
}

/**
 * Opens a comparison of two files: a text comparison, or a large one when either file is past
 * the large-file limits. A file open in a loaded tab is compared as that tab's text.
 */
export async function openFileComparison(left: string, right: string): Promise<CompareTab | undefined> {
  const sides = [sideFor(left), sideFor(right)]
  const opened: (OpenedText | undefined)[] = [undefined, undefined]
  try {
    for (const i of [0, 1]) if (sides[i].kind === 'file') opened[i] = await readSide(i === 0 ? left : right)
  } catch (error) {
    return failed(error)
  }
  if (opened.some((o) => o?.kind === 'large'))
    return openTab({ mode: 'large', left, right }, titleOf(baseName(left), baseName(right)))
  const binary = opened.find((o) => o?.kind === 'binary')
  if (binary) {
    showToast(translate('compare.binary', { name: binary.name }), 'error', { timeout: 8000 })
    return undefined
  }
  const tab = openTextComparison(sides[0], sides[1])
  openedSides.set(tab.id, { left: opened[0], right: opened[1] })
  return tab
}

/** Opens a comparison of two folders. */
export function openFolderComparison(left: string, right: string): CompareTab {
  return openTab({ mode: 'folders', left, right }, titleOf(baseName(left), baseName(right)))
}

/** Compares two tabs: their texts in memory when both are loaded text tabs, else their files. */
export async function compareTabs(left: Tab, right: Tab): Promise<CompareTab | undefined> {
  if (loadedTextTab(left) && loadedTextTab(right))
    return openTextComparison({ kind: 'doc', tabId: left.id, label: left.title }, { kind: 'doc', tabId: right.id, label: right.title })
  const a = tabPath(left)
  const b = tabPath(right)
  if (!a || !b) return undefined
  if (left.kind === 'large' || right.kind === 'large') return openTab({ mode: 'large', left: a, right: b }, titleOf(left.title, right.title))
  return openFileComparison(a, b)
}

// A tab compared with a chosen file or tab, the tab on the left.
async function compareTabWith(tab: Tab, chosen: { path: string | null; tabId: string | null }): Promise<unknown> {
  const other = chosen.tabId ? findTab(chosen.tabId) : undefined
  if (other && other.id !== tab.id) return compareTabs(tab, other)
  if (!chosen.path) return undefined
  if (loadedTextTab(tab)) {
    const right = sideFor(chosen.path)
    const tabSide: TextSideSpec = { kind: 'doc', tabId: tab.id, label: tab.title }
    if (right.kind === 'doc') return openTextComparison(tabSide, right)
    let opened: OpenedText
    try {
      opened = await readSide(chosen.path)
    } catch (error) {
      return failed(error)
    }
    if (opened.kind === 'binary') return showToast(translate('compare.binary', { name: opened.name }), 'error', { timeout: 8000 })
    const path = tabPath(tab)
    if (opened.kind === 'large') return path ? openTab({ mode: 'large', left: path, right: chosen.path }, titleOf(tab.title, opened.name)) : undefined
    const compared = openTextComparison(tabSide, right)
    openedSides.set(compared.id, { right: opened })
    return compared
  }
  const path = tabPath(tab)
  if (!path) return undefined
  if (tab.kind === 'large') return openTab({ mode: 'large', left: path, right: chosen.path }, titleOf(tab.title, baseName(chosen.path)))
  return openFileComparison(path, chosen.path)
}

/** Lets the user choose a file or tab in the palette and compares `tab` with it. */
export function compareTabWithFile(tab: Tab): void {
  openPalette('files')
  setPalettePick((chosen) => void compareTabWith(tab, chosen))
}

export async function pickFilesToCompare(): Promise<CompareTab | undefined> {
  const left = (await backend.pickFile(translate('compare.pickLeft'))) as string | null
  if (!left) return undefined
  const right = (await backend.pickFile(translate('compare.pickRight'))) as string | null
  if (!right) return undefined
  return openFileComparison(left, right)
}

export async function pickFoldersToCompare(): Promise<CompareTab | undefined> {
  const left = (await backend.pickFolder(translate('compare.pickLeftFolder'))) as string | null
  if (!left) return undefined
  const right = (await backend.pickFolder(translate('compare.pickRightFolder'))) as string | null
  if (!right) return undefined
  return openFolderComparison(left, right)
}

/** The active text tab against its saved text (left). */
export function compareWithSaved(tab: TextTab): CompareTab {
  return openTextComparison(
    { kind: 'text', text: tab.doc.saved, label: translate('compare.side.saved', { name: tab.title }), language: tab.doc.language, savedOf: tab.id },
    { kind: 'doc', tabId: tab.id, label: tab.title },
  )
}

/** The active text tab (left) against the clipboard's text. */
export async function compareWithClipboard(tab: TextTab): Promise<CompareTab | undefined> {
  let text: string
  try {
    text = String((await backend.clipboardText()) ?? '')
  } catch (error) {
    return failed(error)
  }
  return openTextComparison(
    { kind: 'doc', tabId: tab.id, label: tab.title },
    { kind: 'text', text, label: translate('compare.side.clipboard'), language: tab.doc.language },
  )
}

/** The text tab's file as committed in HEAD (left) against the tab. */
export async function compareWithHead(tab: TextTab): Promise<CompareTab | undefined> {
  const path = documentLocation(tab.doc)
  let head: string | null = null
  try {
    if (path) head = (await askHeadText(path)) as string | null
  } catch (error) {
    return failed(error)
  }
  if (head === null || head === undefined) {
    showToast(translate('compare.noHead', { name: tab.title }), 'info', { timeout: 5000 })
    return undefined
  }
  return openTextComparison(
    { kind: 'text', text: head, label: translate('compare.side.head', { name: tab.title }), language: tab.doc.language },
    { kind: 'doc', tabId: tab.id, label: tab.title },
  )
}
