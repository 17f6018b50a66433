// Unsaved text kept on disk between runs: each text tab that needs it has a buffer (a snapshot of
// its whole text plus a journal of the change sets typed since) and an undo history (a snapshot of
// the whole history plus a journal of what each pass changed in it). One pass of `writeTabKept`
// brings both up to date for one tab; `readKeptText` and `readKeptHistory` replay them.
import { ChangeSet, EditorState, Text } from '@codemirror/state'
import { historyField, redoDepth, undoDepth } from '@codemirror/commands'
import { toRaw } from 'vue'

import { backend } from '../../backend'
import type { TextDocument, TextTab } from '../model/types'
import { newBufferId, stringFingerprint, textFingerprint, treeFingerprint } from './ids'

// After this many characters of journal entries the next write is a whole snapshot again.
export const JOURNAL_LIMIT = 1_048_576
// An undo history whose text is longer than this is not kept.
export const HISTORY_LIMIT = 67_108_864

interface Track {
  buffer: string | null
  history: string | null
  // The changes typed since the last write, in order; composed into one change set only when
  // written, not at each keystroke (at thousands of cursors one composition costs milliseconds).
  pending: ChangeSet[] | null
  journalChars: number
  snapshotDue: boolean
  // The history field value last written (or found empty), to skip unchanged histories.
  lastHistory: unknown
  // The event lists of the history as last written, which the next journal entry is told against
  // (events never change, so a later list shares the ones it kept); null: the next write is a
  // whole snapshot.
  historyBase: { done: readonly object[]; undone: readonly object[] } | null
  historyJournalChars: number
  // Whether the kept history on disk takes journal entries after all it holds: a history that
  // replaces one already kept goes into its journal as a whole entry, so that the state before
  // survives until the text it fits is replaced.
  historyOnDisk: boolean
  // The state last written while the journal holds a whole entry: its history becomes the
  // snapshot once the text on disk is that state's.
  compactState: EditorState | null
}

const tracks = new WeakMap<TextDocument, Track>()

const PENDING_FOLD = 64
const composeAll = (list: readonly ChangeSet[]) => list.reduce((all, next) => all.compose(next))

function trackOf(doc: TextDocument): Track {
  const raw = toRaw(doc)
  let track = tracks.get(raw)
  if (!track) {
    track = { buffer: null, history: null, pending: null, journalChars: 0, snapshotDue: true, lastHistory: undefined, historyBase: null, historyJournalChars: 0, historyOnDisk: false, compactState: null }
    tracks.set(raw, track)
  }
  return track
}

/** The buffer and undo-history ids a document's text is kept under (null: none). */
export function keptIds(doc: TextDocument): { buffer: string | null; history: string | null } {
  const track = trackOf(doc)
  return { buffer: track.buffer, history: track.history }
}

/** Adopts the ids a restored session names for a document not loaded yet. */
export function adoptIds(doc: TextDocument, buffer: string | null, history: string | null): void {
  keepUnder(trackOf(doc), buffer, history)
}

/** Points a track at the ids its text and history are kept under, with nothing of them on disk known. */
function keepUnder(track: Track, buffer: string | null, history: string | null): void {
  track.buffer = buffer
  track.history = history
  track.pending = null
  track.snapshotDue = true
  track.historyBase = null
  track.historyOnDisk = false
  track.compactState = null
}

/**
 * Takes one change set of a document's editor into its journal. Called for every change, in the
 * editor's order, before any later update.
 */
export function trackChange(doc: TextDocument, changes: ChangeSet): void {
  if (changes.empty) return
  const track = trackOf(doc)
  if (track.snapshotDue) return
  if (!track.pending) track.pending = [changes]
  else if (track.pending[track.pending.length - 1].newLength === changes.length) {
    track.pending.push(changes)
    // A long run of typing between writes is folded now and then, so the list stays short.
    if (track.pending.length >= PENDING_FOLD) track.pending = [composeAll(track.pending)]
  } else {
    // A change that does not follow the ones before it cannot be journaled: start afresh.
    track.pending = null
    track.snapshotDue = true
  }
}

function isUntitled(doc: TextDocument): boolean {
  return !doc.path && !doc.remote
}

/** Whether a loaded document's text must be kept: unsaved changes of a file, or untitled text. */
export function needsBuffer(doc: TextDocument): boolean {
  if (isUntitled(doc)) return (doc.state?.doc.length ?? 0) > 0
  return doc.missing || doc.dirty()
}

export function journalEntry(changes: ChangeSet): string {
  return JSON.stringify({ length: changes.length, changes: changes.toJSON() })
}

async function removeQuietly(id: string): Promise<void> {
  await backend.bufferRemove(id).catch(() => {})
}

async function writeText(doc: TextDocument, track: Track, state: EditorState): Promise<void> {
  const length = state.doc.length
  const pending = track.pending
  const snapshot =
    track.snapshotDue ||
    doc.snapshotNeeded ||
    (pending !== null && pending[pending.length - 1].newLength !== length) ||
    track.journalChars > JOURNAL_LIMIT
  if (snapshot) {
    const text = state.doc.toString()
    track.pending = null
    track.snapshotDue = false
    doc.snapshotNeeded = false
    track.journalChars = 0
    await backend.bufferSnapshot(track.buffer, text)
  } else if (pending) {
    const entry = journalEntry(composeAll(pending))
    track.pending = null
    await backend.bufferAppend(track.buffer, [entry])
    track.journalChars += entry.length
  }
}

/**
 * Brings the kept text of one tab up to date. Answers false when its text needs keeping and
 * could not be written (the tab must then stay loaded, and closing must not trust the session).
 */
async function writeTabBuffer(tab: TextTab): Promise<boolean> {
  const doc = tab.doc
  const state = doc.state
  if (!doc.loaded || !state) return true
  const track = trackOf(doc)
  if (!needsBuffer(doc)) {
    if (track.buffer) {
      const id = track.buffer
      track.buffer = null
      track.pending = null
      track.snapshotDue = true
      await removeQuietly(id)
    }
    return true
  }
  if (!track.buffer) {
    track.buffer = newBufferId('b')
    track.snapshotDue = true
  }
  try {
    await writeText(doc, track, state)
    return true
  } catch {
    // Whatever reached the disk, the next write starts from a whole snapshot: try that once now.
    track.snapshotDue = true
    try {
      await writeText(doc, track, doc.state ?? state)
      return true
    } catch {
      track.snapshotDue = true
      return false
    }
  }
}

// Each undo event's JSON, kept with the event: events never change (a merged or mapped one is a
// new object), so a pass serializes only the events added since the last one.
const eventJson = new WeakMap<object, string>()

interface Serializable {
  toJSON(): unknown
}

function branchJson(branch: readonly Serializable[]): string {
  const parts: string[] = []
  for (const event of branch) {
    let json = eventJson.get(event)
    if (json === undefined) {
      json = JSON.stringify(event.toJSON())
      eventJson.set(event, json)
    }
    parts.push(json)
  }
  return `[${parts.join(',')}]`
}

const serializable = (branch: unknown): branch is Serializable[] =>
  Array.isArray(branch) && branch.every((e) => typeof e?.toJSON === 'function')

// The history field's JSON, as the library's own serialization writes it.
function historyJson(value: unknown): string {
  const { done, undone } = value as { done?: unknown; undone?: unknown }
  if (serializable(done) && serializable(undone)) return `{"done":${branchJson(done)},"undone":${branchJson(undone)}}`
  const alone = EditorState.create({ extensions: historyField.init(() => value as never) })
  return JSON.stringify((alone.toJSON({ history: historyField }) as { history: unknown }).history)
}

/**
 * The undo history as kept on disk, or null when the state has none to keep. The text it fits is
 * named by a fingerprint that follows edits cheaply (the first format hashed the whole text).
 */
export function historyText(state: EditorState): string | null {
  const value = state.field(historyField, false)
  if (value === undefined) return null
  return `{"v":2,"hash":${JSON.stringify(treeFingerprint(state.doc))},"history":${historyJson(value)}}`
}

// Whether a kept history was written for this text, in either format.
export function historyFits(record: { v?: unknown; hash?: unknown }, text: string): boolean {
  if (record.v === 1) return record.hash === textFingerprint(text)
  if (record.v === 2) return record.hash === stringFingerprint(text)
  return false
}

// One branch (the done or the undone events) told against the list last written: the run of
// `keep` events it still has from index `from` on, then the events added after them. Typing
// changes the last event or adds one; trimming the oldest moves `from`.
function branchDelta(before: readonly object[], after: Serializable[]): string {
  let from = after.length ? before.indexOf(after[0]) : -1
  let keep = 0
  if (from < 0) from = 0
  else while (keep < after.length && from + keep < before.length && before[from + keep] === after[keep]) keep++
  return `{"from":${from},"keep":${keep},"add":${branchJson(after.slice(keep))}}`
}

/**
 * A journal entry of the kept history: what changed in both branches since the history last
 * written, and the fingerprint of the text the history now fits. Null when the history cannot be
 * told that way (the next write is then a snapshot).
 */
export function historyEntry(state: EditorState, base: { done: readonly object[]; undone: readonly object[] }): string | null {
  const value = state.field(historyField, false) as { done?: unknown; undone?: unknown } | undefined
  if (!value || !serializable(value.done) || !serializable(value.undone)) return null
  const hash = JSON.stringify(treeFingerprint(state.doc))
  return `{"hash":${hash},"done":${branchDelta(base.done, value.done)},"undone":${branchDelta(base.undone, value.undone)}}`
}

// A journal entry holding the whole history, which the replay takes in place of all before it.
function wholeEntry(state: EditorState, value: unknown): string {
  return `{"hash":${JSON.stringify(treeFingerprint(state.doc))},"whole":${historyJson(value)}}`
}

function applyBranch(list: unknown[], delta: unknown): unknown[] {
  const { from, keep, add } = (delta ?? {}) as { from?: unknown; keep?: unknown; add?: unknown }
  const whole = (n: unknown): n is number => Number.isInteger(n) && (n as number) >= 0
  if (!whole(from) || !whole(keep) || from + keep > list.length || !Array.isArray(add)) throw new Error('the entry does not fit')
  return list.slice(from, from + keep).concat(add)
}

/**
 * The history a kept snapshot and its journal give for `text`: the last of the snapshot and the
 * states after each entry that was written for this text, as the history field's JSON; undefined
 * when none was. Replay stops at the first entry that does not read or fit.
 */
export function replayHistory(snapshot: string, entries: readonly string[], text: string): unknown {
  return replayKept(snapshot, entries, text).value
}

// The replay, and whether it read every entry (only then may entries be appended to it).
function replayKept(snapshot: string, entries: readonly string[], text: string): { value: unknown; complete: boolean } {
  let record: { v?: unknown; hash?: unknown; history?: { done?: unknown; undone?: unknown } }
  try {
    record = JSON.parse(snapshot)
  } catch {
    return { value: undefined, complete: false }
  }
  const history = record.history
  if (!history || !Array.isArray(history.done) || !Array.isArray(history.undone)) return { value: undefined, complete: false }
  let fitting: unknown = historyFits(record, text) ? history : undefined
  const hash = stringFingerprint(text)
  let done: unknown[] = history.done
  let undone: unknown[] = history.undone
  for (const entry of entries) {
    try {
      const step = JSON.parse(entry) as { hash?: unknown; done?: unknown; undone?: unknown; whole?: { done?: unknown; undone?: unknown } }
      if (step.whole !== undefined) {
        const { done: wholeDone, undone: wholeUndone } = step.whole ?? {}
        if (!Array.isArray(wholeDone) || !Array.isArray(wholeUndone)) throw new Error('the entry does not read')
        done = wholeDone
        undone = wholeUndone
      } else {
        done = applyBranch(done, step.done)
        undone = applyBranch(undone, step.undone)
      }
      if (step.hash === hash) fitting = { done, undone }
    } catch {
      return { value: fitting, complete: false }
    }
  }
  return { value: fitting, complete: true }
}

/**
 * Writes the undo history of one loaded tab when it changed since the last pass: a journal entry
 * of what changed; the whole history the first time, after a megabyte of journal and after a
 * failed write. A whole history replacing one already kept goes into the journal first and
 * becomes the snapshot only once the text it fits is on disk (`settleHistory`): until then the
 * entries before it still give the history of the text written before.
 */
async function writeTabHistory(tab: TextTab): Promise<void> {
  const doc = tab.doc
  const state = doc.state
  if (!doc.loaded || !state) return
  const value = state.field(historyField, false) as { done: readonly object[]; undone: readonly object[] } | undefined
  if (value === undefined) return
  const track = trackOf(doc)
  if (value === track.lastHistory) return
  if (undoDepth(state) === 0 && redoDepth(state) === 0) {
    track.lastHistory = value
    track.historyBase = null
    track.historyOnDisk = false
    track.compactState = null
    if (track.history) {
      const id = track.history
      track.history = null
      await removeQuietly(id)
    }
    return
  }
  track.history ??= newBufferId('h')
  // A journal waiting to become a snapshot is not replaced by another whole entry.
  const base = track.historyJournalChars <= JOURNAL_LIMIT || track.compactState ? track.historyBase : null
  const entry = base ? historyEntry(state, base) : null
  try {
    if (entry !== null) {
      await backend.bufferAppend(track.history, [entry])
      track.historyJournalChars += entry.length
      if (track.compactState) track.compactState = state
    } else if (track.historyOnDisk) {
      const whole = wholeEntry(state, value)
      if (whole.length > HISTORY_LIMIT) return
      await backend.bufferAppend(track.history, [whole])
      track.historyJournalChars += whole.length
      track.compactState = state
    } else {
      const text = historyText(state)
      if (text === null || text.length > HISTORY_LIMIT) return
      await backend.bufferSnapshot(track.history, text)
      track.historyJournalChars = 0
      track.compactState = null
    }
    track.historyOnDisk = true
    track.historyBase = { done: value.done, undone: value.undone }
    track.lastHistory = value
  } catch {
    // Tried again at the next pass, as a whole snapshot: what reached the disk is not known.
    track.historyBase = null
    track.historyOnDisk = false
    track.compactState = null
  }
}

// Once the text on disk is the one the history last written fits, a journal holding a whole
// entry is replaced by a snapshot of that history; a crash on the way leaves either, and both fit.
async function settleHistory(tab: TextTab, written: EditorState | null): Promise<void> {
  const track = trackOf(tab.doc)
  const state = track.compactState
  if (!state || !track.history || !written || written.doc !== state.doc) return
  const text = historyText(state)
  if (text === null) return
  try {
    await backend.bufferSnapshot(track.history, text)
    track.historyJournalChars = 0
    track.compactState = null
  } catch {
    // The journal still holds the whole entry and all after it: settled at a later pass.
  }
}

// Each document's writes of kept text and history, one after the other: two writes of a
// history told against the same base would both journal their change from it.
const writing = new WeakMap<TextDocument, Promise<unknown>>()
const HISTORY_TRIES = 3

function queued<T>(doc: TextDocument, run: () => Promise<T>): Promise<T> {
  const raw = toRaw(doc)
  const result = (writing.get(raw) ?? Promise.resolve()).then(run)
  const tail = result.catch(() => {})
  writing.set(raw, tail)
  void tail.then(() => {
    if (writing.get(raw) === tail) writing.delete(raw)
  })
  return result
}

/**
 * Brings the kept undo history and text of one tab up to date, after any write for the same
 * document still running: the history first, so that a pass cut short between the two leaves
 * the text of the pass before with a journal still holding the entry that fits it. Answers
 * `writeTabBuffer`'s answer.
 */
export function writeTabKept(tab: TextTab): Promise<boolean> {
  return queued(tab.doc, async () => {
    // The text written must be the one the history written fits: text typed while the history
    // was written takes another (short) history write first.
    let written = tab.doc.state
    await writeTabHistory(tab)
    for (let again = 0; again < HISTORY_TRIES && tab.doc.state && tab.doc.state.doc !== written?.doc; again++) {
      written = tab.doc.state
      await writeTabHistory(tab)
    }
    written = tab.doc.state
    const kept = await writeTabBuffer(tab)
    if (kept) await settleHistory(tab, written)
    return kept
  })
}

/** Forgets a closed document's kept text and history, on disk too. */
export function discardKept(doc: TextDocument): Promise<void> {
  return queued(doc, async () => {
    const track = trackOf(doc)
    const ids = [track.buffer, track.history].filter((id): id is string => !!id)
    keepUnder(track, null, null)
    for (const id of ids) await removeQuietly(id)
  })
}

/** Applies journal entries to a snapshot; stops at the first entry that does not fit. */
export function replayJournal(snapshot: string, entries: string[]): { text: Text; complete: boolean } {
  let text = Text.of(snapshot.split(/\r\n?|\n/))
  for (const entry of entries) {
    try {
      const record = JSON.parse(entry) as { length?: unknown; changes?: unknown }
      if (record.length !== text.length) return { text, complete: false }
      const changes = ChangeSet.fromJSON(record.changes)
      if (changes.length !== text.length) return { text, complete: false }
      text = changes.apply(text)
    } catch {
      return { text, complete: false }
    }
  }
  return { text, complete: true }
}

/**
 * Reads a document's kept text: null when it has no buffer (or the buffer is empty on disk).
 * Failures of the read reject; a journal that stops fitting makes the next write a snapshot.
 */
export async function readKeptText(doc: TextDocument): Promise<Text | null> {
  const track = trackOf(doc)
  if (!track.buffer) return null
  const content = (await backend.bufferRead(track.buffer)) as { snapshot: string; journal: string[] } | null
  track.pending = null
  track.journalChars = 0
  if (!content) {
    track.buffer = null
    track.snapshotDue = true
    return null
  }
  const { text, complete } = replayJournal(content.snapshot, content.journal)
  // Entries appended later continue this journal; a broken one is replaced by a new snapshot.
  track.snapshotDue = !complete
  track.journalChars = complete ? content.journal.reduce((sum, entry) => sum + entry.length, 0) : 0
  return text
}

/**
 * Reads a document's kept undo history for the text just loaded: the history's JSON value, or
 * undefined when there is none that fits (an unfitting or unreadable one is removed). A history
 * kept whole in one file by an earlier version is read too.
 */
export async function readKeptHistory(doc: TextDocument, text: string): Promise<unknown> {
  const track = trackOf(doc)
  const id = track.history
  track.historyOnDisk = false
  if (!id) return undefined
  try {
    const kept = (await backend.bufferRead(id)) as { snapshot: string; journal: string[] } | null
    if (kept) {
      const { value, complete } = replayKept(kept.snapshot, kept.journal, text)
      if (value !== undefined) {
        // Entries appended later continue this journal; a broken one is replaced by a snapshot.
        track.historyOnDisk = complete
        return value
      }
    }
    // A history kept whole in one file by an earlier version; also when the first snapshot
    // written for it fits a text that did not reach the disk.
    const stored = await backend.undoRead(id)
    if (typeof stored === 'string') {
      const record = JSON.parse(stored) as { v?: unknown; hash?: unknown; history?: unknown }
      if (record.history !== undefined && historyFits(record, text)) {
        track.historyOnDisk = false
        return record.history
      }
    }
  } catch {
    // Treated as a history that does not fit.
  }
  track.history = null
  await removeQuietly(id)
  return undefined
}

/** After a document's state was built from its loaded text (and history): nothing is pending. */
export function markLoaded(doc: TextDocument, state: EditorState): void {
  const track = trackOf(doc)
  track.pending = null
  track.lastHistory = state.field(historyField, false)
  // The events read back are new objects: the next history write is a whole snapshot.
  track.historyBase = null
  track.compactState = null
}
