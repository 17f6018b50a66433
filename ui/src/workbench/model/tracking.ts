// Edit tracking: the one listener of every editor view keeps documents, tabs and groups in step
// with typing and selecting, fills the caret information and drives auto-save.
import { syntaxTree } from '@codemirror/language'
import type { EditorState } from '@codemirror/state'
import type { ViewUpdate } from '@codemirror/view'
import { reactive, toRaw, watch } from 'vue'
import { showToast } from '../../dialogs/toasts'
import { translate } from '../../i18n'
import { settingsStore } from '../../settings'
import { publishState, storeStateQuietly } from './document'
import { dismissExternalChange } from './external'
import { onTabSaved, requestSessionSave, setEditorUpdateListener } from './hooks'
import { watchPendingRecovery } from './recovery'
import { saveTab } from './save'
import { refreshTitle } from './tabs'
import type { EditorGroup, Tab, TextDocument, TextTab } from './types'
import { allTabs, currentTab, findTab, groupViews, workspace } from './workspace'

export interface CaretInfo {
  line: number
  col: number
  selections: number
  selected: number
  selectedLines: number
  lines: number
  head: number
  version: number
}

export const caretInfo: CaretInfo = reactive({ line: 1, col: 1, selections: 1, selected: 0, selectedLines: 0, lines: 1, head: 0, version: 0 })

// Other modules' parts of an edit: the language servers, the navigation history.
export interface TrackingHooks {
  notifyDocumentChanged?: (tab: TextTab, update: ViewUpdate) => void
  recordJump?: (tabId: string, path: string | null, offset: number) => void
  isRemoteDown?: (tab: TextTab) => boolean
}
const hooks: TrackingHooks = {}
export function setTrackingHooks(given: TrackingHooks): void {
  Object.assign(hooks, given)
}

export function isRemoteDown(tab: Tab): boolean {
  return tab.kind === 'text' && !!tab.doc.remote && (hooks.isRemoteDown?.(tab) ?? false)
}

// The characters and the lines the selection covers, in one walk over its ranges: thousands of
// cursors are walked at every keystroke. A selection keeps its ranges sorted and apart.
function selectionSize(state: EditorState): { chars: number; lines: number } {
  let last = 0
  let lines = 0
  let chars = 0
  for (const range of state.selection.ranges) {
    if (range.from === range.to) continue
    chars += range.to - range.from
    const first = state.doc.lineAt(range.from).number
    const endLine = state.doc.lineAt(range.to)
    const end = range.to === endLine.from ? endLine.number - 1 : endLine.number
    const from = Math.max(first, last + 1)
    if (end >= from) lines += end - from + 1
    last = Math.max(last, end)
  }
  return { chars, lines }
}

/** Lines touched by the selection, each counted once; an end at a line's start is not counted. */
export function selectedLines(state: EditorState): number {
  return selectionSize(state).lines
}

// The caret information of the latest update not yet shown, and whether its showing is asked for.
let caretPending: EditorState | null = null

// After the frame that shows the key: the status bar's work (a walk over every range, the bar's
// render and layout) then stays out of the key's way, and a burst of updates shows only its last.
function afterFrame(fn: () => void): void {
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => setTimeout(fn, 0))
  else setTimeout(fn, 0)
}

function fillCaretInfoSoon(state: EditorState): void {
  const asked = caretPending !== null
  caretPending = state
  if (asked) return
  afterFrame(() => {
    const latest = caretPending
    caretPending = null
    if (latest) fillCaretInfo(latest)
  })
}

// What a group's breadcrumbs follow (its caret and version) and its document's state, told to Vue
// after the frame that shows the key, once for a burst of keys.
interface GroupNews {
  doc: TextDocument
  cursor: number | null
  changed: boolean
}
const groupNews = new Map<EditorGroup, GroupNews>()

function tellGroupSoon(group: EditorGroup, doc: TextDocument, cursor: number | null, changed: boolean): void {
  const asked = groupNews.size > 0
  const news = groupNews.get(group)
  if (news && news.doc === doc) {
    if (cursor !== null) news.cursor = cursor
    news.changed ||= changed
  } else {
    if (news) publishState(news.doc)
    groupNews.set(group, { doc, cursor, changed })
  }
  if (!asked) afterFrame(tellGroupsNow)
}

function tellGroupsNow(): void {
  const all = [...groupNews]
  groupNews.clear()
  for (const [group, news] of all) {
    publishState(news.doc)
    if (news.cursor !== null) group.cursor = news.cursor
    if (news.changed) group.version = (group.version ?? 0) + 1
  }
}

export function fillCaretInfo(state: EditorState): void {
  // What is filled now replaces an update's that was still to be shown.
  caretPending = null
  const main = state.selection.main
  const line = state.doc.lineAt(main.head)
  const size = selectionSize(state)
  caretInfo.line = line.number
  caretInfo.col = main.head - line.from + 1
  caretInfo.selections = state.selection.ranges.length
  caretInfo.selected = size.chars
  caretInfo.selectedLines = size.lines
  caretInfo.lines = state.doc.lines
  caretInfo.head = main.head
  caretInfo.version += 1
}

export const DIRTY_SETTLE_MS = 120
interface Pending {
  due: number
  fires: number
  fn: () => void
  timer: ReturnType<typeof setTimeout> | undefined
}
const dirtyTimers = new Map<string, Pending>()
const autoSaveTimers = new Map<string, Pending>()

// Runs `fn` `ms` after the last restart for `id`. Typing restarts these at every key: a restart
// due after the running timer fires only moves the due time, and the timer waits out the rest,
// so that a key costs no clearing and setting of timers.
function restart(timers: Map<string, Pending>, id: string, ms: number, fn: () => void): void {
  const due = Date.now() + ms
  const pending = timers.get(id)
  if (pending && pending.fires <= due) {
    pending.due = due
    pending.fn = fn
    return
  }
  if (pending) clearTimeout(pending.timer)
  const entry: Pending = { due, fires: due, fn, timer: undefined }
  const fire = () => {
    const rest = entry.due - Date.now()
    if (rest > 0) {
      entry.fires = entry.due
      entry.timer = setTimeout(fire, rest)
      return
    }
    timers.delete(id)
    entry.fn()
  }
  entry.timer = setTimeout(fire, ms)
  timers.set(id, entry)
}

function isUntitled(tab: TextTab): boolean {
  return tab.doc.path === null && tab.doc.remote === null
}

export function canAutoSave(tab: Tab): tab is TextTab {
  const doc = tab.kind === 'text' ? tab.doc : null
  return !!doc && !!doc.path && !doc.remote && !doc.readonly && !doc.missing && doc.loaded && doc.dirty()
}

export function autoSaveDelayMs(value: unknown): number {
  const seconds = typeof value === 'number' && Number.isFinite(value) && value !== 0 ? value : 2
  return Math.max(1, seconds) * 1000
}

function scheduleAutoSave(tab: TextTab): void {
  if (settingsStore.settings.auto_save !== 'delay') return
  restart(autoSaveTimers, tab.id, autoSaveDelayMs(settingsStore.settings.auto_save_delay_seconds), () => {
    const live = findTab(tab.id)
    if (live && canAutoSave(live)) void saveTab(live)
  })
}

function settleDirty(tab: TextTab): void {
  restart(dirtyTimers, tab.id, DIRTY_SETTLE_MS, () => {
    const live = findTab(tab.id)
    if (live?.kind !== 'text') return
    live.dirty = live.doc.dirty() || live.doc.missing
    if (isUntitled(live)) refreshTitle(live)
  })
}

/** The listener of every editor view's updates. */
export function handleEditorUpdate(update: ViewUpdate): void {
  // Found in the plain objects behind Vue's proxies, which a key's update only reads: a proxy
  // made for every group and tab passed on the way was a good part of this listener's time.
  const views = toRaw(groupViews)
  const groups = workspace.groups
  const at = toRaw(groups).findIndex((candidate) => views.get(candidate.id) === update.view)
  if (at < 0) return
  const group = groups[at]
  const rawGroup = toRaw(group)
  const tabAt = rawGroup.tabs.findIndex((candidate) => candidate.id === rawGroup.activeId)
  const tab = tabAt < 0 ? undefined : group.tabs[tabAt]
  if (tab?.kind !== 'text' || !tab.doc.loaded || isRemoteDown(tab)) return
  const doc = tab.doc
  const state = update.state
  storeStateQuietly(doc, state)
  const selectionSet = update.selectionSet
  const changed = update.docChanged
  let parsed = false
  if (changed) {
    doc.track(update.changes)
    hooks.notifyDocumentChanged?.(tab, update)
    scheduleAutoSave(tab)
    requestSessionSave(2000)
    tab.preview = false
    settleDirty(tab)
    tab.dirty = true
  } else {
    const tree = syntaxTree(state)
    parsed =
      update.transactions.some((tr) => tr.reconfigured) ||
      (tree !== syntaxTree(update.startState) && tree.length === state.doc.length)
  }
  if (state !== update.startState) tellGroupSoon(group, doc, selectionSet || changed ? state.selection.main.head : null, changed || parsed)
  const active = workspace.groups[workspace.activeGroup] === group
  if (active && (selectionSet || changed || update.viewportChanged || parsed)) fillCaretInfoSoon(state)
  if (selectionSet && !changed) {
    requestSessionSave(5000)
    const before = update.startState.selection.main.head
    const after = state.selection.main.head
    const moved = Math.abs(state.doc.lineAt(after).number - update.startState.doc.lineAt(before).number)
    if (moved > 10 && hooks.recordJump) {
      hooks.recordJump(tab.id, doc.path, before)
      hooks.recordJump(tab.id, doc.path, after)
    }
  }
}

/** With auto_save "focus": saves every eligible tab, one after the other, when the window loses the focus. */
export async function autoSaveOnFocusLoss(): Promise<void> {
  if (settingsStore.settings.auto_save !== 'focus') return
  for (const tab of allTabs()) {
    const live = findTab(tab.id)
    if (live && canAutoSave(live)) await saveTab(live)
  }
}

export interface AfterSaveSteps {
  saveSessionNow?: () => unknown
  notifyDocumentSaved?: (tab: TextTab) => void
  addSaveToHistory?: (tab: TextTab) => unknown
  scheduleGitRefresh?: (delay: number) => void
  isThemeFile?: (path: string) => boolean
  loadUserThemes?: () => unknown
  loadKeybindings?: () => unknown
}

/** The steps after a text tab's save, in their order; register the result with `onTabSaved`. */
export function afterSaveEffects(steps: AfterSaveSteps): (tab: TextTab) => Promise<void> {
  return async (tab) => {
    await steps.saveSessionNow?.()
    steps.notifyDocumentSaved?.(tab)
    await steps.addSaveToHistory?.(tab)
    steps.scheduleGitRefresh?.(300)
    const path = tab.doc.path
    if (!path) return
    if (steps.isThemeFile?.(path)) await steps.loadUserThemes?.()
    if (path === settingsStore.settingsPath.value) {
      settingsStore.applySettingsText(tab.doc.text())
      const error = settingsStore.settingsError.value
      if (error) showToast(translate('settings.error', { detail: error }), 'error', { timeout: 10000 })
    } else if (path.endsWith('keybindings.json')) await steps.loadKeybindings?.()
  }
}

export interface TabSwitchSteps {
  syncOpenDocuments?: () => void
  revealInTree?: (path: string, select: boolean) => void
  unloadIdleTabs?: () => unknown
}

export const UNLOAD_AFTER_SWITCH_MS = 1500
let unloadTimer: ReturnType<typeof setTimeout> | undefined

/** What a change of the current tab sets off, in its order. */
export function onCurrentTabChanged(tab: Tab | undefined, steps: TabSwitchSteps): void {
  steps.syncOpenDocuments?.()
  if (tab?.kind === 'text') {
    if (settingsStore.settings.tree_follow_active === true && tab.doc.path && !tab.doc.remote)
      steps.revealInTree?.(tab.doc.path, true)
    if (tab.doc.state) fillCaretInfo(tab.doc.state)
  }
  if (tab) dismissExternalChange(tab.id)
  clearTimeout(unloadTimer)
  unloadTimer = setTimeout(() => void steps.unloadIdleTabs?.(), UNLOAD_AFTER_SWITCH_MS)
}

export interface EditTrackingSteps extends TabSwitchSteps {
  afterSave?: AfterSaveSteps
}

/**
 * Installs the edit listener, the effects of switching tabs, the steps after each save and the
 * questions about waiting large-file recoveries; answers the function that stops them all.
 */
export function startEditTracking(steps: EditTrackingSteps = {}): () => void {
  setEditorUpdateListener(handleEditorUpdate)
  const stops = [
    watch(
      () => currentTab()?.id,
      () => onCurrentTabChanged(currentTab(), steps),
    ),
    onTabSaved(afterSaveEffects(steps.afterSave ?? {})),
    watchPendingRecovery(),
  ]
  return () => {
    stops.forEach((stop) => stop())
    setEditorUpdateListener(null)
  }
}
