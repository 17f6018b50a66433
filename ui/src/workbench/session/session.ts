// The window's session: written in passes that run one after the other (the unsaved text and
// undo history of every text tab, then the session record), read back once at start-up.
import { toRaw } from 'vue'

import { backend } from '../../backend'
import { showToast } from '../../dialogs/toasts'
import { errorText, translate } from '../../i18n'
import { settings } from '../../settings'
import { bookmarkPositions } from '../../editor'
import { windowKey } from '../../main/window'
import { isInside, trees } from '../../tree'
import type { CompareTab, Fingerprint, Tab, TextDocument, TextTab } from '../model/types'
import { allTabs, findTab, groupOfTab, newGroup, newTabId, recentlyUsed, workspace } from '../model/workspace'
import {
  adoptIds,
  discardKept,
  keptIds,
  markLoaded,
  needsBuffer,
  readKeptHistory,
  readKeptText,
  writeTabKept,
} from './buffers'
import { loadText, model, restoredTextTab, selectionRecord, unloadedDocument } from './model-link'
import {
  readSessionRecord,
  SESSION_VERSION,
  type CompareSideRecord,
  type CompareTabRecord,
  type SessionRecord,
  type TabRecord,
  type TextTabRecord,
} from './record'

// A comparison side as the comparison tabs hold it.
type TextSideLike =
  | { kind: 'doc'; tabId: string; label: string }
  | { kind: 'file'; path: string; label: string }
  | { kind: 'text'; text: string; label: string; language: string | null; savedOf?: string }

/** The key this window's session, buffers and list entry go by. */
export function sessionWindowKey(): string {
  return windowKey
}

let restored = false
let queue: Promise<unknown> = Promise.resolve()
let saveTimer: ReturnType<typeof setTimeout> | null = null
// Set when the user chose to close without keeping unsaved text: passes then keep none.
let discardUnsaved = false

/** Whether the session was restored (saves are allowed from then on). */
export function sessionRestored(): boolean {
  return restored
}

export function keepNoUnsavedText(): void {
  discardUnsaved = true
}

function textTabs(): TextTab[] {
  return allTabs().filter((tab): tab is TextTab => tab.kind === 'text')
}

// Fixed texts of a comparison (the clipboard, a saved or older version) are kept up to this size;
// a comparison holding more is not kept.
const KEPT_COMPARE_TEXT = 1024 * 1024

function compareSideRecord(side: TextSideLike): CompareSideRecord | null {
  if (side.kind === 'doc') {
    const tab = findTab(side.tabId)
    const path = tab?.kind === 'text' ? tab.doc.path : null
    return { kind: 'doc', tabId: side.tabId, label: side.label, path }
  }
  if (side.kind === 'file') return { kind: 'file', path: side.path, label: side.label }
  if (side.text.length > KEPT_COMPARE_TEXT) return null
  const record: CompareSideRecord = { kind: 'text', text: side.text, label: side.label, language: side.language }
  if (side.savedOf) record.savedOf = side.savedOf
  return record
}

function compareRecord(tab: CompareTab): CompareTabRecord | null {
  const spec = tab.spec as unknown as { mode: string; left: unknown; right: unknown }
  if (spec.mode === 'text') {
    const left = compareSideRecord(spec.left as TextSideLike)
    const right = compareSideRecord(spec.right as TextSideLike)
    return left && right ? { kind: 'compare', id: tab.id, title: tab.title, spec: { mode: 'text', left, right } } : null
  }
  if ((spec.mode === 'large' || spec.mode === 'folders') && typeof spec.left === 'string' && typeof spec.right === 'string')
    return { kind: 'compare', id: tab.id, title: tab.title, spec: { mode: spec.mode, left: spec.left, right: spec.right } }
  return null
}

function tabRecord(tab: Tab): TabRecord | null {
  if (tab.kind === 'compare') return compareRecord(tab)
  if (tab.kind === 'large') {
    return { kind: 'large', id: tab.id, title: tab.title, path: tab.info.path, view: tab.state?.view ?? null }
  }
  if (tab.kind !== 'text') return null
  const doc = tab.doc
  const ids = keptIds(doc)
  const untitled = !doc.path && !doc.remote
  // Untitled text that is not kept would come back empty: such a tab is left out.
  if (untitled && !ids.buffer && doc.loaded && (doc.state?.doc.length ?? 0) > 0) return null
  return {
    kind: 'text',
    id: tab.id,
    title: tab.title,
    preview: tab.preview,
    dirty: tab.dirty,
    consult: tab.consult,
    untitledNumber: tab.untitledNumber,
    path: doc.path,
    remote: doc.remote ? { ...doc.remote } : null,
    name: doc.name,
    encoding: doc.encoding,
    bom: doc.bom,
    lineEnding: doc.lineEnding,
    fingerprint: doc.fingerprint ? { ...doc.fingerprint } : null,
    readonly: doc.readonly,
    language: doc.language,
    wrap: doc.wrap,
    infoColumns: doc.infoColumns,
    selection: doc.state ? selectionRecord(doc.state.selection) : doc.keptSelection ? selectionRecord(doc.keptSelection) : null,
    scrollTop: doc.scrollTop,
    scrollLeft: doc.scrollLeft,
    bookmarks: doc.state ? bookmarkPositions(doc.state) : [...doc.keptBookmarks],
    buffer: ids.buffer,
    history: ids.history,
  }
}

/** The session record of the window as it stands. */
export function buildSessionRecord(): SessionRecord {
  const groups = workspace.groups.map((group) => {
    const tabs = group.tabs.map(tabRecord).filter((r): r is TabRecord => r !== null)
    const active = tabs.some((t) => t.id === group.activeId) ? group.activeId : null
    return { tabs, active }
  })
  return {
    version: SESSION_VERSION,
    groups,
    activeGroup: workspace.activeGroup,
    layout: workspace.layout,
    sizes: [...workspace.sizes],
    focusMode: workspace.focusMode,
    leftTool: workspace.leftTool,
    bottomTool: workspace.bottomTool,
    leftWidth: workspace.leftWidth,
    bottomHeight: workspace.bottomHeight,
    folders: [...workspace.folders],
    recent: [...model.recentFiles.value],
    mru: recentlyUsed.value.filter((id) => groups.some((g) => g.tabs.some((t) => t.id === id))),
    untitledCount: model.untitledCounter.value,
    project: model.currentProject.value ? { ...model.currentProject.value } : null,
    consult: model.consultColumn.value ? { root: model.consultColumn.value.root, name: model.consultColumn.value.name } : null,
    consultSplit: model.consultColumn.value?.split ?? 0.5,
    terminals: [],
    expanded: [...trees.project.expanded].filter((path) => !workspace.folders.includes(path)),
  }
}

// One pass: every text tab's kept history and text, then the record. Answers whether all the
// unsaved text of the window is now on disk.
async function savePass(): Promise<boolean> {
  let kept = true
  for (const tab of textTabs()) {
    // A tab closed while the pass ran has its kept text removed; it must not be written again.
    if (!groupOfTab(tab.id)) continue
    if (discardUnsaved) {
      await discardKept(tab.doc)
      continue
    }
    if (!(await writeTabKept(tab))) kept = false
  }
  try {
    await backend.sessionWrite(buildSessionRecord(), sessionWindowKey())
  } catch (failure) {
    console.error('session write failed', failure)
    kept = false
  }
  return kept
}

/**
 * Writes the window's session now, after any pass still running. Answers whether the unsaved
 * text of every tab is kept; false too before the session was restored.
 */
export function saveSessionNow(): Promise<boolean> {
  if (!restored) return Promise.resolve(false)
  if (saveTimer !== null) {
    clearTimeout(saveTimer)
    saveTimer = null
  }
  const run = queue.then(savePass, savePass)
  queue = run.catch(() => {})
  return run
}

// When the save is due (the last call's), and when the running timer fires.
let saveDue = 0
let saveFires = 0

/**
 * (Re)starts the window's one session-save timer; the last call sets it. Typing calls this at
 * every key: a call whose time comes after the running timer's only moves the due time, and the
 * timer then waits out the rest, so that a key costs no clearing and setting of a timer.
 */
export function scheduleSessionSave(delay = 2000): void {
  if (!restored) return
  saveDue = Date.now() + delay
  if (saveTimer !== null && saveFires <= saveDue) return
  if (saveTimer !== null) clearTimeout(saveTimer)
  armSessionSave(delay)
}

function armSessionSave(ms: number): void {
  saveFires = Date.now() + ms
  saveTimer = setTimeout(() => {
    saveTimer = null
    const rest = saveDue - Date.now()
    if (rest > 0) armSessionSave(rest)
    else whenIdle(() => {
      // A key typed meanwhile armed the timer again: the save waits for that one.
      if (saveTimer === null) void saveSessionNow()
    })
  }, ms)
}

// The pass runs when the page has a moment free, not just before a frame typing waits for.
function whenIdle(run: () => void): void {
  if (typeof requestIdleCallback === 'function') requestIdleCallback(run, { timeout: 1000 })
  else setTimeout(run, 0)
}

function largeLimits() {
  const mb = Number(settings.large_file_threshold_mb)
  const line = Number(settings.large_file_long_line_chars)
  return {
    maxBytes: Number.isFinite(mb) && mb > 0 ? Math.floor(mb * 1048576) : null,
    maxLine: Number.isFinite(line) && line > 0 ? Math.floor(line) : null,
    encoding: null,
  }
}

function isMissingFile(failure: unknown): boolean {
  const record = failure as { rudi?: unknown; message?: unknown; detail?: unknown } | null
  return /\(os error 2\)/.test(`${record?.message ?? ''} ${record?.detail ?? ''}`)
}

const loading = new WeakMap<TextDocument, Promise<boolean>>()

/** Loads a text tab's document once, however often it is asked for. Answers whether it loaded. */
export function ensureLoaded(tab: TextTab): Promise<boolean> {
  if (tab.doc.loaded) return Promise.resolve(true)
  const raw = toRaw(tab.doc)
  let running = loading.get(raw)
  if (!running) {
    running = loadDocument(tab).finally(() => loading.delete(raw))
    loading.set(raw, running)
  }
  return running
}

async function loadDocument(tab: TextTab): Promise<boolean> {
  const doc = tab.doc
  let kept: string | null = null
  try {
    kept = (await readKeptText(doc))?.toString() ?? null
  } catch (failure) {
    showToast(translate('session.bufferError', { name: doc.name, detail: errorText(failure) }), 'error', { timeout: 10000 })
    // The unreadable buffer is left on disk and no longer named by this tab.
    adoptIds(doc, null, keptIds(doc).history)
  }
  let saved = ''
  if (doc.path || doc.remote) {
    try {
      const opened = (doc.remote
        ? await backend.sshTextOpen(doc.remote.connection, doc.remote.path, largeLimits())
        : await backend.textOpen(doc.path, { ...largeLimits(), forceText: null })) as Record<string, unknown> & { text: string }
      if (opened.kind !== 'text' && kept === null) {
        // The file grew past the large-file limits, or became binary, while it was closed.
        if (opened.kind === 'large' && doc.path) await model.reopenLarge(tab)
        else showToast(translate('open.binary', { name: doc.name }), 'error', { timeout: 8000 })
        return false
      }
      saved = opened.kind === 'text' ? opened.text : ''
      if (kept === null) {
        // A clean document takes the file as it is now.
        doc.encoding = String(opened.encoding ?? doc.encoding)
        doc.bom = Boolean(opened.bom)
        doc.lineEnding = (opened.lineEnding as TextDocument['lineEnding']) ?? doc.lineEnding
        doc.fingerprint = (opened.fingerprint as Fingerprint | null) ?? null
      } else if (!doc.fingerprint) doc.fingerprint = (opened.fingerprint as Fingerprint | null) ?? null
      // With kept text the recorded fingerprint stays: a file changed meanwhile is then noticed
      // before the kept text can overwrite it.
      doc.readonly = Boolean(opened.readonly) || doc.readonly
      doc.lossy = Boolean(opened.lossy)
      doc.missing = false
    } catch (failure) {
      if (kept === null && !isMissingFile(failure)) {
        showToast(translate('error.open', { name: doc.name, detail: errorText(failure) }), 'error', { timeout: 8000 })
        return false
      }
      if (isMissingFile(failure)) {
        doc.missing = true
        showToast(translate('session.fileGone', { name: doc.name }), 'error', { timeout: 8000 })
      }
    }
  }
  if (tab.doc.loaded) return true
  const text = kept ?? saved.replace(/\r\n?/g, '\n')
  doc.saved = saved
  const history = await readKeptHistory(doc, text)
  if (tab.doc.loaded) return true
  const state = loadText(doc, text, history)
  markLoaded(doc, state)
  tab.dirty = doc.dirty() || doc.missing
  if (!doc.path && !doc.remote) model.refreshTitle(tab)
  void doc.loadLanguage().catch(() => {})
  return true
}

/**
 * Gives the editor state of every text tab that is neither shown in a group nor among the 20
 * most recently used back, once its unsaved text and undo history are on disk.
 */
export async function unloadIdleTabs(): Promise<void> {
  const recent = new Set(recentlyUsed.value.slice(0, 20))
  const shown = new Set(workspace.groups.map((g) => g.activeId))
  for (const tab of textTabs()) {
    if (!tab.doc.loaded || !tab.doc.state || shown.has(tab.id) || recent.has(tab.id)) continue
    if (!(await writeTabKept(tab))) continue
    // The tab may have been shown or closed while the writes ran.
    if (!groupOfTab(tab.id) || workspace.groups.some((g) => g.activeId === tab.id) || !tab.doc.state) continue
    tab.doc.unload()
  }
}

function restoreTab(record: TextTabRecord): TextTab {
  const doc = unloadedDocument(record)
  adoptIds(doc, record.buffer, record.history)
  const tab = restoredTextTab(doc, record.title || record.name, record.untitledNumber, record.preview, record.consult)
  tab.dirty = record.dirty
  return tab
}

// A kept side that named a tab names the restored tab, or its file when the tab did not come back.
function restoredSide(side: CompareSideRecord, ids: Map<string, string>): TextSideLike | null {
  if (side.kind === 'text' && side.savedOf) {
    // The saved text follows its tab's saves while that tab comes back too.
    const { savedOf, ...fixed } = side
    const id = ids.get(savedOf)
    return id ? { ...fixed, savedOf: id } : fixed
  }
  if (side.kind !== 'doc') return side
  const id = ids.get(side.tabId)
  if (id) return { kind: 'doc', tabId: id, label: side.label }
  return side.path ? { kind: 'file', path: side.path, label: side.label } : null
}

function restoreCompare(record: CompareTabRecord, ids: Map<string, string>): CompareTab | null {
  let spec: CompareTab['spec']
  if (record.spec.mode === 'text') {
    const left = restoredSide(record.spec.left, ids)
    const right = restoredSide(record.spec.right, ids)
    if (!left || !right) return null
    spec = { mode: 'text', left, right }
  } else spec = { ...record.spec }
  return { kind: 'compare', id: newTabId('compare'), title: record.title, dirty: false, preview: false, spec }
}

interface LargeToOpen {
  path: string
  group: number
  view: unknown
  // Whether it was its group's active tab.
  active: boolean
}

function applyRecord(record: SessionRecord): { large: LargeToOpen[] } {
  model.setLayout(record.layout)
  if (record.sizes.length === workspace.sizes.length) workspace.sizes = [...record.sizes]
  workspace.focusMode = record.focusMode
  workspace.leftTool = record.leftTool
  workspace.bottomTool = record.bottomTool
  workspace.leftWidth = record.leftWidth
  workspace.bottomHeight = record.bottomHeight
  workspace.folders = [...record.folders]
  if (record.project) model.currentProject.value = record.project
  if (record.consult) model.consultProject(record.consult.root, record.consult.name, record.consultSplit)
  else model.closeConsult()
  model.recentFiles.value = [...record.recent]
  model.untitledCounter.value = Math.max(model.untitledCounter.value, record.untitledCount)

  const ids = new Map<string, string>()
  const large: LargeToOpen[] = []
  const kept = record.groups.slice(0, workspace.groups.length)
  // Text tabs first, in every group: a comparison may show a tab of another group.
  const restoredText = kept.map((groupRecord) =>
    groupRecord.tabs.map((tabRecord) => {
      if (tabRecord.kind !== 'text') return null
      const tab = restoreTab(tabRecord)
      ids.set(tabRecord.id, tab.id)
      return tab
    }),
  )
  kept.forEach((groupRecord, index) => {
    const group = workspace.groups[index]
    const tabs: Tab[] = []
    groupRecord.tabs.forEach((tabRecord, at) => {
      if (tabRecord.kind === 'large')
        large.push({ path: tabRecord.path, group: index, view: tabRecord.view, active: tabRecord.id === groupRecord.active })
      const tab = tabRecord.kind === 'text' ? restoredText[index][at] : tabRecord.kind === 'compare' ? restoreCompare(tabRecord, ids) : null
      if (!tab) return
      ids.set(tabRecord.id, tab.id)
      tabs.push(tab)
    })
    group.tabs = tabs
    group.activeId = (groupRecord.active && ids.get(groupRecord.active)) || tabs[0]?.id || null
  })
  workspace.activeGroup = Math.min(record.activeGroup, workspace.groups.length - 1)
  recentlyUsed.value = record.mru.map((id) => ids.get(id)).filter((id): id is string => !!id)
  return { large }
}

/**
 * Restores the window from the session read at start-up (a promise). Session saves are allowed
 * from then on, whatever the read gave.
 */
export async function restoreSession(read: Promise<unknown>): Promise<void> {
  let value: unknown
  let readFailed = false
  try {
    value = await read
  } catch (failure) {
    readFailed = true
    showToast(translate('session.readError', { detail: errorText(failure) }), 'error', { timeout: 10000 })
  }
  const record = readSessionRecord(value)
  let large: LargeToOpen[] = []
  if (record) ({ large } = applyRecord(record))
  if (workspace.groups.length === 0) workspace.groups.push(newGroup())
  // The tree reads the listings of the folders that were open, inside the window's folders only.
  if (record) trees.project.restoreExpanded(record.expanded.filter((path) => workspace.folders.some((root) => isInside(path, root))))

  const active = workspace.groups
    .map((g) => g.tabs.find((t) => t.id === g.activeId))
    .filter((t): t is TextTab => t?.kind === 'text')
  await Promise.all(active.map((tab) => ensureLoaded(tab)))

  // A session that could not be read may still name kept text: nothing is pruned then, so the
  // text survives until a session of this window is read again.
  if (!readFailed) {
    const ids = textTabs().flatMap((tab) => Object.values(keptIds(tab.doc)).filter((id): id is string => !!id))
    void backend.buffersKeepOnly(ids, sessionWindowKey()).catch(() => {})
  }
  restored = true
  const activeGroup = workspace.activeGroup
  for (const { path, group, view, active } of large) {
    const shown = workspace.groups[group]?.activeId ?? null
    const tab = await model.openLarge(path, group).catch(() => undefined)
    // The large-file view goes back to where it stood.
    if (tab?.kind === 'large' && view !== null && view !== undefined) tab.restore = view
    // Opening activates the large tab; the group shows what it showed when the session was kept.
    const owner = tab ? groupOfTab(tab.id) : undefined
    if (owner && !active && shown && owner.tabs.some((t) => t.id === shown)) owner.activeId = shown
  }
  if (large.length && activeGroup < workspace.groups.length) workspace.activeGroup = activeGroup
}

