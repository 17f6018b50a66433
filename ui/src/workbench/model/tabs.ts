// Tabs and groups: activation, insertion, closing, moving and the layouts.
import { ref, shallowRef } from 'vue'
import { backend } from '../../backend'
import { askUser } from '../../dialogs/queue'
import { translate } from '../../i18n'
import { settingsStore } from '../../settings'
import { createTextDocument } from './document'
import { saveTab } from './save'
import type { LayoutName, Tab, TextTab } from './types'
import {
  currentGroup,
  findTab,
  focusTick,
  groupOfTab,
  groupViews,
  newGroup,
  newTabId,
  recentlyUsed,
  tabLocation,
  workspace,
} from './workspace'

export const LAYOUT_GROUPS: Record<LayoutName, number> = { '1': 1, '2': 2, '3': 3, '4': 4, grid: 4, rows2: 2, rows3: 3 }

export function isLayoutName(name: unknown): name is LayoutName {
  return typeof name === 'string' && Object.hasOwn(LAYOUT_GROUPS, name)
}

// The number the next untitled tab gets; saved with the session.
export const untitledCounter = ref(0)

// A request to put the caret of a tab's editor at a place once it shows; the pane clears it.
export const pendingReveal = shallowRef<{ tabId: string; line: number; col: number | null } | null>(null)

// The id of a large tab whose unsaved edits wait for the user's decision.
export const pendingRecovery = ref<string | null>(null)

// The image shown instead of a tab (an image file opened without asking for its text).
export const imagePreview = shallowRef<{ path: string; name: string } | null>(null)

// The consultation column: another folder or project shown beside the window's own. `root` is
// the folder or project file that was opened, `folders` what its tree shows.
export const consultColumn = shallowRef<{ root: string; name: string; split: number; folders: string[] } | null>(null)
let treeWidthBeforeConsult: number | null = null

/** Shows the column with the folders of what was opened for consultation. */
export function showConsult(root: string, name: string, folders: string[], split = 0.5): void {
  if (!consultColumn.value) treeWidthBeforeConsult = workspace.leftWidth
  consultColumn.value = { root, name, folders, split: Math.min(0.85, Math.max(0.15, split)) }
}

export function closeConsult(): void {
  consultColumn.value = null
  if (treeWidthBeforeConsult !== null) workspace.leftWidth = treeWidthBeforeConsult
  treeWidthBeforeConsult = null
}

// Filled by the panes that show large and comparison tabs.
export const largeSavers = new Map<string, () => Promise<boolean>>()
export const largeActions = new Map<
  string,
  {
    supports: (command: string) => boolean
    act: (command: string, args?: unknown) => unknown
    reveal?: (line: number, col: number | null) => void
    saveRange?: () => Promise<boolean>
    position?: () => { line: number; col: number; lines: number }
    goToOffset?: (offset: number) => Promise<void>
    saveBytes?: (start: number, end: number, name: string) => Promise<boolean>
  }
>()
export const compareSavers = new Map<string, () => Promise<boolean>>()

// Closed files, last closed at the end, with the group they were in.
const closedPaths: { path: string; group: number }[] = []
const CLOSED_LIMIT = 50

export function activateTab(id: string, focus = true): void {
  const at = workspace.groups.findIndex((group) => group.tabs.some((tab) => tab.id === id))
  if (at < 0) return
  workspace.activeGroup = at
  workspace.groups[at].activeId = id
  recentlyUsed.value = [id, ...recentlyUsed.value.filter((other) => other !== id)]
  if (focus) focusTick.value += 1
}

function groupIndex(index: number | null | undefined): number {
  const last = workspace.groups.length - 1
  if (index === null || index === undefined || !Number.isInteger(index)) return Math.min(workspace.activeGroup, last)
  return Math.max(0, Math.min(index, last))
}

// Puts a new tab right after the target group's active tab (at the end when it has none); a
// preview tab takes the place of the group's preview tab.
export function insertTab(tab: Tab, group?: number | null): void {
  const target = workspace.groups[groupIndex(group)]
  if (tab.preview) {
    const old = target.tabs.findIndex((other) => other.preview && other.id !== tab.id)
    if (old >= 0) {
      const [replaced] = target.tabs.splice(old, 1, tab)
      forgetTab(replaced)
      return
    }
  }
  const active = target.tabs.findIndex((other) => other.id === target.activeId)
  target.tabs.splice(active < 0 ? target.tabs.length : active + 1, 0, tab)
}

// What a tab leaves behind when it goes: its place among the recently used, and its large session
// (with its kept edits too when the user chose not to save them).
function forgetTab(tab: Tab, discard = false): void {
  recentlyUsed.value = recentlyUsed.value.filter((id) => id !== tab.id)
  largeSavers.delete(tab.id)
  largeActions.delete(tab.id)
  compareSavers.delete(tab.id)
  if (tab.kind === 'large') backend.largeClose(tab.info.id, discard).catch(() => undefined)
}

function isUntitled(tab: TextTab): boolean {
  return tab.doc.path === null && tab.doc.remote === null
}

function needsAsking(tab: Tab): boolean {
  if (tab.kind === 'text') return tab.dirty || tab.doc.dirty() || (isUntitled(tab) && tab.doc.text().trim() !== '')
  if (tab.kind === 'large') return tab.dirty || !!tab.state?.modified
  return tab.dirty
}

/**
 * Closes a tab. A tab with unsaved changes asks first (Save, Don't save, Cancel); a save that
 * fails keeps it open. Answers whether the tab closed.
 */
export async function closeTab(id: string, options: { force?: boolean } = {}): Promise<boolean> {
  const tab = findTab(id)
  if (!tab) return false
  let discard = false
  if (!options.force && needsAsking(tab)) {
    const answer = await askUser(
      translate('dialog.unsaved.title'),
      translate('dialog.unsaved.message', { name: tab.title }),
      [
        { id: 'cancel', label: translate('dialog.cancel') },
        { id: 'discard', label: translate('dialog.dontSave'), danger: true },
        { id: 'save', label: translate('dialog.save'), primary: true, focus: true },
      ],
      'cancel',
    )
    if (answer === 'save') {
      if (!(await saveTab(tab))) return false
    } else if (answer === 'discard') discard = true
    else return false
  }
  // The question may have taken a while: the tab could have been closed or moved meanwhile.
  const group = groupOfTab(id)
  if (!group) return false
  const at = group.tabs.findIndex((other) => other.id === id)
  group.tabs.splice(at, 1)
  const path = tabLocation(tab)
  if (path) {
    closedPaths.push({ path, group: workspace.groups.indexOf(group) })
    if (closedPaths.length > CLOSED_LIMIT) closedPaths.shift()
  }
  forgetTab(tab, discard)
  if (group.activeId === id) {
    const remaining = new Set(group.tabs.map((other) => other.id))
    const recent = recentlyUsed.value.find((other) => remaining.has(other))
    group.activeId = recent ?? group.tabs[Math.min(at, group.tabs.length - 1)]?.id ?? null
  }
  return true
}

/** Closes the tabs one after the other and stops at the first that stays open. */
export async function closeTabs(ids: string[], options: { force?: boolean } = {}): Promise<boolean> {
  for (const id of ids) if (findTab(id) && !(await closeTab(id, options))) return false
  return true
}

/** Reopens the last closed file in the group it was in (or the last group there is now). */
export async function reopenClosedTab(): Promise<Tab | undefined> {
  const last = closedPaths.pop()
  if (!last) return undefined
  const { openPath } = await import('./open')
  return openPath(last.path, { group: Math.min(last.group, workspace.groups.length - 1) })
}

/** Activates the neighbouring tab of the active group, wrapping around at the ends. */
export function stepTab(delta: 1 | -1): void {
  const group = currentGroup()
  if (group.tabs.length === 0) return
  const at = group.tabs.findIndex((tab) => tab.id === group.activeId)
  const next = (((at < 0 ? 0 : at + delta) % group.tabs.length) + group.tabs.length) % group.tabs.length
  activateTab(group.tabs[next].id)
}

/** Moves a tab to a group (at `index`, else the end) and activates it there. */
export function moveTab(id: string, target: number, index?: number): void {
  const from = groupOfTab(id)
  const to = workspace.groups[target]
  if (!from || !to || !Number.isInteger(target)) return
  const at = from.tabs.findIndex((tab) => tab.id === id)
  const [tab] = from.tabs.splice(at, 1)
  if (from.activeId === id) from.activeId = from.tabs[at]?.id ?? from.tabs[from.tabs.length - 1]?.id ?? null
  const position = index === undefined ? to.tabs.length : Math.max(0, Math.min(index, to.tabs.length))
  to.tabs.splice(position, 0, tab)
  activateTab(id)
}

/**
 * Sets the layout: groups are added at the end, or removed from the end with their tabs going to
 * the group that is then last. Tabs are never closed. An unknown name changes nothing.
 */
export function setLayout(name: string): boolean {
  if (!isLayoutName(name)) return false
  const count = LAYOUT_GROUPS[name]
  while (workspace.groups.length < count) workspace.groups.push(newGroup())
  while (workspace.groups.length > count) {
    const removed = workspace.groups.pop()!
    const last = workspace.groups[workspace.groups.length - 1]
    last.tabs.push(...removed.tabs)
    if (last.activeId === null) last.activeId = removed.activeId
    groupViews.delete(removed.id)
  }
  workspace.layout = name
  workspace.sizes = name === 'grid' ? [0.5, 0.5] : Array.from({ length: count }, () => 1 / count)
  if (workspace.activeGroup > count - 1) workspace.activeGroup = count - 1
  return true
}

/** The title of a text tab: its file's name, or for an untitled one its first words. */
export function refreshTitle(tab: TextTab): void {
  if (!isUntitled(tab)) {
    tab.title = tab.doc.name
    return
  }
  const lines = tab.doc.text().split('\n', 50)
  const first = lines.map((line) => line.trim()).find((line) => line !== '')
  const chars = first ? [...first] : []
  tab.title = !first
    ? translate('tab.untitled', { n: tab.untitledNumber ?? 1 })
    : chars.length > 40
      ? chars.slice(0, 40).join('') + '…'
      : first
}

/** Opens an empty untitled text tab in the active group and activates it. */
export function newUntitled(group?: number): TextTab {
  untitledCounter.value += 1
  const n = untitledCounter.value
  const doc = createTextDocument({ name: translate('tab.untitled', { n }) }, '')
  const tab: TextTab = {
    kind: 'text',
    id: newTabId('text'),
    title: doc.name,
    dirty: false,
    preview: false,
    doc,
    untitledNumber: n,
    consult: false,
  }
  insertTab(tab, group)
  activateTab(tab.id)
  return findTab(tab.id) as TextTab
}

function viewShowing(tab: TextTab) {
  const group = groupOfTab(tab.id)
  const view = group ? groupViews.get(group.id) : undefined
  return view && tab.doc.state && view.state === tab.doc.state ? view : null
}

/** Sets one document's own word wrap and reconfigures it where it is shown. */
export function setDocumentWrap(tab: TextTab, wrap: boolean): void {
  tab.doc.wrap = wrap
  tab.doc.format = { ...tab.doc.format, wrap }
  tab.doc.reconfigure(viewShowing(tab))
}

/** Shows or hides a document's information columns, keeping the setting in step. */
export function setInfoColumns(tab: TextTab, show: boolean): void {
  tab.doc.infoColumns = show
  tab.doc.format = { ...tab.doc.format, infoColumns: show }
  tab.doc.reconfigure(viewShowing(tab))
  if ((settingsStore.settings.info_columns !== false) !== show)
    settingsStore.setSetting('info_columns', show).catch(() => undefined)
}

/** Lets the user edit a document that opened read-only. */
export function allowEditing(tab: TextTab): void {
  tab.doc.readonly = false
  tab.doc.format = { ...tab.doc.format, readonly: false }
  tab.doc.reconfigure(viewShowing(tab))
}

export function toggleFocusMode(): void {
  workspace.focusMode = !workspace.focusMode
}
