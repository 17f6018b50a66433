// The few places where the session reaches into the document model: building a document's
// editor state from kept text, dropping it again, and the model's window-wide lists.
import { EditorSelection, EditorState, type Extension } from '@codemirror/state'
import { history, historyField } from '@codemirror/commands'
import { markRaw, reactive } from 'vue'

import type { LayoutName, RemoteRef, TextDocument, TextTab } from '../model/types'
import { newGroup, newTabId, workspace } from '../model/workspace'

export interface SelectionRecord {
  ranges: { anchor: number; head: number }[]
  main: number
}

// The model's operations the session uses, with stand-ins until the model provides them.
export interface ModelLink {
  extensionsOf(doc: TextDocument): Extension
  setLayout(layout: LayoutName): void
  recentFiles: string[]
  untitledCount: { value: number }
  project: { value: { path: string; name: string } | null }
  consult: { value: { root: string; name: string; split: number } | null }
  openLarge(path: string, group: number): Promise<void>
  onTabSaved(listener: (tab: TextTab) => void): void
  setSessionSaveScheduler(scheduler: (delay?: number) => void): void
  refreshTitle(tab: TextTab): void
  bookmarkPositions(state: EditorState): number[]
  // A restored tab whose file now passes the large-file limits is reopened as a large tab.
  reopenLarge(tab: TextTab): Promise<void>
  // After a document's text was loaded: its language, and its kept bookmarks put back.
  afterLoad(tab: TextTab, bookmarks: number[]): void
  saveTab(tab: TextTab): Promise<boolean>
}

const GROUP_COUNTS: Record<LayoutName, number> = { '1': 1, '2': 2, '3': 3, '4': 4, grid: 4, rows2: 2, rows3: 3 }

export const model: ModelLink = {
  extensionsOf: () => history(),
  setLayout(layout) {
    const count = GROUP_COUNTS[layout] ?? 1
    while (workspace.groups.length < count) workspace.groups.push(newGroup())
    while (workspace.groups.length > count) {
      const removed = workspace.groups.pop()!
      workspace.groups[workspace.groups.length - 1].tabs.push(...removed.tabs)
    }
    workspace.layout = layout
    workspace.sizes = layout === 'grid' ? [0.5, 0.5] : Array.from({ length: count }, () => 1 / count)
    workspace.activeGroup = Math.min(workspace.activeGroup, count - 1)
  },
  recentFiles: reactive<string[]>([]),
  untitledCount: { value: 0 },
  project: { value: null },
  consult: { value: null },
  openLarge: async () => {},
  onTabSaved: () => {},
  setSessionSaveScheduler: () => {},
  refreshTitle: () => {},
  bookmarkPositions: () => [],
  reopenLarge: async () => {},
  afterLoad: () => {},
  saveTab: async () => false,
}

/** Builds a loaded document's editor state, with its kept selection and undo history. */
export function loadState(doc: TextDocument, text: string, selection: SelectionRecord | null, historyJson: unknown): EditorState {
  const length = text.replace(/\r\n?/g, '\n').length
  const clamp = (n: number) => Math.max(0, Math.min(length, n | 0))
  const ranges = selection?.ranges?.length
    ? selection.ranges.map((r) => EditorSelection.range(clamp(r.anchor), clamp(r.head)))
    : [EditorSelection.cursor(0)]
  const main = Math.min(Math.max(0, selection?.main ?? 0), ranges.length - 1)
  const extensions = model.extensionsOf(doc)
  let state: EditorState
  if (historyJson !== undefined) {
    try {
      state = EditorState.fromJSON(
        { doc: text, selection: EditorSelection.create(ranges, main).toJSON(), history: historyJson },
        { extensions },
        { history: historyField },
      )
    } catch {
      state = EditorState.create({ doc: text, selection: EditorSelection.create(ranges, main), extensions })
    }
  } else state = EditorState.create({ doc: text, selection: EditorSelection.create(ranges, main), extensions })
  doc.state = markRaw(state)
  doc.loaded = true
  return state
}

/** A document of a restored tab, not loaded yet. */
export function unloadedDocument(fields: {
  path: string | null
  remote: RemoteRef | null
  name: string
  encoding: string
  bom: boolean
  lineEnding: TextDocument['lineEnding']
  fingerprint: string | null
  readonly: boolean
  language: string
  wrap: boolean | null
  infoColumns: boolean
}): TextDocument {
  return {
    ...fields,
    lossy: false,
    languageExt: markRaw([]) as Extension,
    format: { useTabs: false, indentSize: 4, readonly: fields.readonly, infoColumns: fields.infoColumns, wrap: fields.wrap },
    formatDirty: false,
    state: null,
    saved: '',
    loaded: false,
    missing: false,
    config: -1,
    scrollTop: 0,
    scrollLeft: 0,
    snapshotNeeded: false,
  }
}

export function restoredTextTab(doc: TextDocument, title: string, untitledNumber: number | null, preview: boolean, consult: boolean): TextTab {
  return { kind: 'text', id: newTabId('text'), title, dirty: false, preview, doc, untitledNumber, consult }
}

/** Drops a document's editor state, keeping what it needs to come back the same. */
export function unloadState(doc: TextDocument): SelectionRecord | null {
  const state = doc.state
  doc.state = null
  doc.loaded = false
  return state ? selectionRecord(state) : null
}

export function selectionRecord(state: EditorState): SelectionRecord {
  return { ranges: state.selection.ranges.map((r) => ({ anchor: r.anchor, head: r.head })), main: state.selection.mainIndex }
}
