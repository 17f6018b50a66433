// Where the session reaches into the document model: documents of restored tabs, their editor
// states with a kept undo history, and the model's window-wide lists.
import { EditorSelection, EditorState, StateEffect } from '@codemirror/state'
import { historyField } from '@codemirror/commands'
import { markRaw } from 'vue'

import {
  createTextDocument,
  closeConsult,
  consultColumn,
  consultProject,
  currentProject,
  newTabId,
  onTabSaved,
  openPath,
  recentFiles,
  refreshTitle,
  reopenAs,
  saveTab,
  setChangeTracker,
  setLayout,
  setSessionSaveScheduler,
  untitledCounter,
  type Fingerprint,
  type RemoteRef,
  type TextDocument,
  type TextTab,
} from '../model'

export interface SelectionRecord {
  ranges: { anchor: number; head: number }[]
  main: number
}

// The model's operations the session calls; tests may replace single ones.
export const model = {
  setLayout: (layout: string) => setLayout(layout),
  recentFiles,
  untitledCounter,
  currentProject,
  consultColumn,
  consultProject: (root: string, name: string, split: number) => void consultProject(root, name, split),
  closeConsult: () => closeConsult(),
  openLarge: (path: string, group: number) => openPath(path, { group, noFocus: true }),
  reopenLarge: async (tab: TextTab) => void (await reopenAs(tab, 'large')),
  refreshTitle: (tab: TextTab) => refreshTitle(tab),
  saveTab: (tab: TextTab) => saveTab(tab),
  setChangeTracker,
  setSessionSaveScheduler,
  onTabSaved,
}

export function selectionRecord(selection: EditorSelection): SelectionRecord {
  return { ranges: selection.ranges.map((r) => ({ anchor: r.anchor, head: r.head })), main: selection.mainIndex }
}

function selectionOf(record: SelectionRecord | null): EditorSelection | null {
  if (!record?.ranges.length) return null
  const ranges = record.ranges.map((r) => EditorSelection.range(Math.max(0, r.anchor | 0), Math.max(0, r.head | 0)))
  return EditorSelection.create(ranges, Math.min(Math.max(0, record.main | 0), ranges.length - 1))
}

/** The document of a restored tab, not loaded yet, keeping its caret and bookmarks for its load. */
export function unloadedDocument(fields: {
  path: string | null
  remote: RemoteRef | null
  name: string
  encoding: string
  bom: boolean
  lineEnding: TextDocument['lineEnding']
  fingerprint: Fingerprint | null
  readonly: boolean
  language: string
  wrap?: boolean | null
  infoColumns?: boolean
  selection?: SelectionRecord | null
  bookmarks?: number[]
  scrollTop?: number
  scrollLeft?: number
}): TextDocument {
  const doc = createTextDocument({ ...fields, loaded: false })
  if (fields.wrap !== undefined) {
    doc.wrap = fields.wrap
    doc.format.wrap = fields.wrap
  }
  if (fields.infoColumns !== undefined) {
    doc.infoColumns = fields.infoColumns
    doc.format.infoColumns = fields.infoColumns
  }
  const selection = selectionOf(fields.selection ?? null)
  doc.keptSelection = selection ? markRaw(selection) : null
  doc.keptBookmarks = fields.bookmarks ?? []
  doc.scrollTop = fields.scrollTop ?? 0
  doc.scrollLeft = fields.scrollLeft ?? 0
  return doc
}

export function restoredTextTab(doc: TextDocument, title: string, untitledNumber: number | null, preview: boolean, consult: boolean): TextTab {
  return { kind: 'text', id: newTabId('text'), title, dirty: false, preview, doc, untitledNumber, consult }
}

/**
 * Loads a document's text (line ends as single line feeds) into a new editor state, then puts a
 * kept undo history in place of the fresh one.
 */
export function loadText(doc: TextDocument, text: string, historyJson: unknown): EditorState {
  doc.load(text)
  let state = doc.state!
  if (historyJson !== undefined) {
    try {
      const value = EditorState.fromJSON(
        { doc: '', selection: EditorSelection.single(0).toJSON(), history: historyJson },
        {},
        { history: historyField },
      ).field(historyField)
      state = state.update({ effects: StateEffect.appendConfig.of(historyField.init(() => value)) }).state
      doc.state = markRaw(state)
    } catch {
      // A history that does not parse is simply not used.
    }
  }
  return state
}
