// Local history: a version of each local file is stored on every save and, while it has unsaved
// changes, every five minutes.
import type { Text } from '@codemirror/state'
import { ref, toRaw } from 'vue'

import { backend } from '../../backend'
import { settings } from '../../settings'
import type { TextDocument, TextTab } from '../model/types'
import { allTabs } from '../model/workspace'
import { needsBuffer } from './buffers'

export const AUTO_HISTORY_MS = 300_000

// The file whose local history the dialog shows; null while it is closed.
export const localHistoryPath = ref<string | null>(null)

function historyDays(): number {
  const days = Number(settings.local_history_days)
  return Number.isFinite(days) && days > 0 ? Math.floor(days) : 30
}

function kept(doc: TextDocument): boolean {
  return settings.local_history !== false && !!doc.path && !doc.remote
}

// The text as the file holds it: the editor keeps single line feeds.
function fileText(doc: TextDocument, text: string): string {
  if (doc.lineEnding === 'crlf') return text.replace(/\n/g, '\r\n')
  if (doc.lineEnding === 'cr') return text.replace(/\n/g, '\r')
  return text
}

/** After a save: stores the saved text of a local file. Failures are ignored. */
export async function addSaveToHistory(tab: TextTab): Promise<void> {
  const doc = tab.doc
  if (!kept(doc) || !doc.state) return
  await backend.historyAdd(doc.path, fileText(doc, doc.state.doc.toString()), 'save', historyDays()).catch(() => {})
}

const lastAuto = new WeakMap<TextDocument, Text>()

/** Stores an automatic version of every loaded local tab with unsaved changes made since the last one. */
export async function addAutoVersions(): Promise<void> {
  for (const tab of allTabs()) {
    if (tab.kind !== 'text') continue
    const doc = tab.doc
    const state = doc.state
    if (!doc.loaded || !state || !kept(doc) || lastAuto.get(toRaw(doc)) === state.doc) continue
    const text = state.doc.toString()
    if (!needsBuffer(doc)) continue
    lastAuto.set(toRaw(doc), state.doc)
    await backend.historyAdd(doc.path, fileText(doc, text), 'auto', historyDays()).catch(() => {})
  }
}

export interface HistoryEntry {
  id: string
  time: number
  size: number
  kind: string
}

function entryOf(value: unknown): HistoryEntry | null {
  if (typeof value !== 'object' || value === null) return null
  const v = value as Record<string, unknown>
  if (typeof v.id !== 'string' || typeof v.time !== 'number') return null
  return { id: v.id, time: v.time, size: typeof v.size === 'number' ? v.size : 0, kind: typeof v.kind === 'string' ? v.kind : 'save' }
}

/** The kept versions of a file, most recent first. */
export async function historyVersions(path: string): Promise<HistoryEntry[]> {
  const list = await backend.historyList(path)
  return Array.isArray(list) ? list.map(entryOf).filter((e): e is HistoryEntry => e !== null) : []
}

/** One kept version's text, with its line ends as the editor keeps them. */
export async function historyText(path: string, id: string): Promise<string> {
  const text = await backend.historyRead(path, id)
  return String(text ?? '').replace(/\r\n?/g, '\n')
}
