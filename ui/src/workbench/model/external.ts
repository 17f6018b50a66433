// Files changed by other programs: noticed while the window has the focus, reloaded or asked about.
import type { ChangeSpec } from '@codemirror/state'
import { markRaw } from 'vue'
import { backend } from '../../backend'
import { askUser } from '../../dialogs/queue'
import { dismissToast, showToast } from '../../dialogs/toasts'
import { errorText, translate } from '../../i18n'
import { settingsStore } from '../../settings'
import { largeLimits, reopenAs } from './open'
import type { TextHeader, TextTab } from './types'
import { allTabs, currentTab, findTab, groupOfTab, groupViews } from './workspace'

export interface Opened {
  header: TextHeader
  text: string
}

// Tabs with an open question about their file: the toast shown, or null while the dialog is up.
const pending = new Map<string, { toast: number | null; opened: Opened }>()

function isNotFound(error: unknown): boolean {
  const message = typeof error === 'object' && error !== null ? String((error as { message?: unknown }).message ?? '') : String(error)
  return /\(os error 2\)/.test(message)
}

// The file read again, or why not: 'missing', or the failure itself.
type ReadAgain = Opened | 'missing' | { failure: unknown }

async function readAgain(tab: TextTab): Promise<ReadAgain> {
  try {
    // Read again under the large-file limits: a file that has grown past them is not read whole.
    const reply = (await backend.textOpen(tab.doc.path, { ...largeLimits(), encoding: tab.doc.encoding, forceText: null })) as Record<string, unknown>
    const { text, ...header } = reply
    return { header: header as unknown as TextHeader, text: typeof text === 'string' ? text : '' }
  } catch (error) {
    return isNotFound(error) ? 'missing' : { failure: error }
  }
}

const wasRead = (read: ReadAgain): read is Opened => typeof read === 'object' && 'header' in read

// Puts the file's text into the document as one change, so undo brings the old text back, and
// takes on the file's encoding, mark, line ending, fingerprint and read-only flag.
export function applyText(tab: TextTab, opened: Opened): void {
  const doc = tab.doc
  const { header, text } = opened
  replaceText(tab, text, 'reload')
  doc.saved = text
  doc.encoding = header.encoding ?? doc.encoding
  doc.bom = header.bom
  doc.lineEnding = header.lineEnding ?? doc.lineEnding
  doc.fingerprint = header.fingerprint
  // A file of the consulted project stays read-only whatever its permissions say.
  doc.readonly = header.readonly || tab.consult
  doc.formatDirty = false
  doc.missing = false
  doc.snapshotNeeded = true
  tab.dirty = doc.dirty()
}

/**
 * Replaces the whole text of a loaded tab as one change, through its editor when one shows it,
 * so undo brings the old text back; the tab's unsaved state follows.
 */
export function replaceText(tab: TextTab, text: string, userEvent: string): void {
  if (!tab.doc.state) return
  changeTabText(tab, { from: 0, to: tab.doc.state.doc.length, insert: text }, userEvent)
}

/**
 * Applies changes to a loaded tab's text as one edit, through its editor when one shows it (so
 * undo and the view follow), else to its stored state; the tab's unsaved state follows.
 */
export function changeTabText(tab: TextTab, changes: ChangeSpec, userEvent: string): void {
  const doc = tab.doc
  if (!doc.state) return
  const spec = { changes, userEvent }
  const group = groupOfTab(tab.id)
  const view = group ? groupViews.get(group.id) : undefined
  if (view && view.state === doc.state) {
    view.dispatch(spec)
    doc.state = markRaw(view.state)
  } else {
    const transaction = doc.state.update(spec)
    doc.state = markRaw(transaction.state)
    doc.track(transaction.changes)
  }
  tab.dirty = doc.dirty()
}

// Keeps the text in the editor: the file's new content becomes what it is compared with.
function keepOwn(tab: TextTab, opened: Opened): void {
  tab.doc.saved = opened.text
  tab.doc.fingerprint = opened.header.fingerprint
  tab.dirty = tab.doc.dirty()
}

/** Reads the tab's file again and puts its text in the editor; answers whether it did. */
export async function reloadFromDisk(tab: TextTab): Promise<boolean> {
  const opened = await readAgain(tab)
  if (!wasRead(opened)) {
    // The reading's own sentence: a file that cannot be read is not said to be "not text".
    const detail = opened === 'missing' ? translate('external.gone') : errorText(opened.failure)
    showToast(translate('error.open', { name: tab.doc.name, detail }), 'error', { timeout: 8000 })
    return false
  }
  if (opened.header.kind === 'large') return switchToLarge(tab)
  // Now binary: the reload is given up and the tab keeps its text.
  if (opened.header.kind !== 'text') return false
  if (findTab(tab.id)) applyText(tab, opened)
  return true
}

// The file is now too large for the text editor: the tab becomes a large-file tab. Edits the user
// chose to give up by reloading are dropped first.
export async function switchToLarge(tab: TextTab): Promise<boolean> {
  if (!findTab(tab.id)) return false
  tab.doc.saved = tab.doc.state?.doc.toString() ?? tab.doc.saved
  tab.doc.formatDirty = false
  tab.dirty = false
  return (await reopenAs(tab, 'large')) !== undefined
}

async function ask(tab: TextTab, opened: Opened): Promise<void> {
  pending.set(tab.id, { toast: null, opened })
  try {
    const answer = await askUser(
      translate('external.title', { name: tab.doc.name }),
      translate('external.message', { name: tab.doc.name }),
      [
        { id: 'keep', label: translate('external.keep') },
        { id: 'reload', label: translate('external.reload'), primary: true },
      ],
      'keep',
    )
    if (!findTab(tab.id)) return
    if (answer === 'reload') applyText(tab, opened)
    else keepOwn(tab, opened)
  } finally {
    pending.delete(tab.id)
  }
}

function announce(tab: TextTab, opened: Opened): void {
  const entry: { toast: number | null; opened: Opened } = { toast: null, opened }
  const settle = (reload: boolean) => {
    if (pending.get(tab.id) !== entry) return
    pending.delete(tab.id)
    if (!findTab(tab.id)) return
    if (reload) applyText(tab, opened)
    else keepOwn(tab, opened)
  }
  entry.toast = showToast(translate('external.toast', { name: tab.doc.name }), 'question', {
    timeout: 0,
    actions: [
      { label: translate('external.reload'), run: () => settle(true) },
      { label: translate('external.keep'), run: () => settle(false) },
    ],
  })
  pending.set(tab.id, entry)
}

async function checkTab(tab: TextTab): Promise<void> {
  const doc = tab.doc
  if (!doc.path || doc.remote || !doc.loaded || !doc.fingerprint || pending.has(tab.id)) return
  let changed: boolean
  try {
    changed = (await backend.textChanged(doc.path, doc.fingerprint)) as boolean
  } catch {
    return
  }
  if (!changed) return
  const opened = await readAgain(tab)
  if (!findTab(tab.id) || pending.has(tab.id)) return
  if (opened === 'missing') {
    if (!doc.missing) {
      doc.missing = true
      tab.dirty = true
      showToast(translate('external.deleted', { name: doc.name }), 'info', { timeout: 8000 })
    }
    return
  }
  if (!wasRead(opened)) return
  if (opened.header.kind === 'large') {
    // Grown past the limits: a clean tab follows the file into the large-file view; unsaved
    // edits stay where they are.
    if (!tab.dirty && !doc.dirty()) await switchToLarge(tab)
    return
  }
  if (opened.header.kind !== 'text') return
  if (opened.text === doc.saved) {
    doc.fingerprint = opened.header.fingerprint
    if (doc.missing) {
      doc.missing = false
      tab.dirty = doc.dirty()
    }
    return
  }
  if (!tab.dirty && !doc.dirty() && settingsStore.settings.always_prompt_for_file_reload !== true) {
    applyText(tab, opened)
    return
  }
  if (currentTab()?.id === tab.id) void ask(tab, opened)
  else announce(tab, opened)
}

let running: Promise<void> | null = null

/** Looks for files of loaded local text tabs changed or deleted outside; one run at a time. */
export function checkExternalChanges(): Promise<void> {
  if (running) return running
  const run = (async () => {
    for (const tab of allTabs()) if (tab.kind === 'text') await checkTab(tab)
  })()
  // Cleared once the run ends, never before it is stored: a run with nothing to wait for ends
  // at once, and clearing it inside would leave the finished run in place of every later check.
  running = run
  const clear = () => {
    if (running === run) running = null
  }
  run.then(clear, clear)
  return run
}

/** A tab with an announced change that becomes current asks its question in a dialog instead. */
export function dismissExternalChange(tabId: string): void {
  const entry = pending.get(tabId)
  if (!entry || entry.toast === null) return
  dismissToast(entry.toast)
  const tab = findTab(tabId)
  pending.delete(tabId)
  if (tab?.kind === 'text') void ask(tab, entry.opened)
}
