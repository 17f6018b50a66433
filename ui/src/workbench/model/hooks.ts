// The places where other modules plug into the document model: the session's save scheduler
// and change journal, the one editor update listener and the after-save functions.
import type { ViewUpdate } from '@codemirror/view'
import type { ChangeSet } from '@codemirror/state'
import type { Tab, TextDocument, TextTab } from './types'

type SessionSaveScheduler = (delay?: number) => void
type ChangeTracker = (doc: TextDocument, changes: ChangeSet) => void

let sessionScheduler: SessionSaveScheduler | null = null
let changeTracker: ChangeTracker | null = null
let updateListener: ((update: ViewUpdate) => void) | null = null
const savedHandlers: ((tab: TextTab) => void | Promise<void>)[] = []

/** The session module installs its `scheduleSessionSave` here; until then saves are not asked. */
export function setSessionSaveScheduler(fn: SessionSaveScheduler | null): void {
  sessionScheduler = fn
}

export function requestSessionSave(delay = 2000): void {
  sessionScheduler?.(delay)
}

/** The session module's journal of unsaved buffers receives every change set through this. */
export function setChangeTracker(fn: ChangeTracker | null): void {
  changeTracker = fn
}

export function trackDocumentChanges(doc: TextDocument, changes: ChangeSet): void {
  changeTracker?.(doc, changes)
}

// Loads an unloaded tab's text (its kept buffer, else its file): the session's `ensureLoaded`.
let tabLoader: ((tab: TextTab) => Promise<unknown>) | null = null
export function setTabLoader(fn: ((tab: TextTab) => Promise<unknown>) | null): void {
  tabLoader = fn
}

export async function loadTab(tab: TextTab): Promise<boolean> {
  if (!tab.doc.loaded && tabLoader) await tabLoader(tab)
  return tab.doc.loaded
}

/** The one function that receives the updates of every editor view. */
export function setEditorUpdateListener(fn: ((update: ViewUpdate) => void) | null): void {
  updateListener = fn
}

export function deliverEditorUpdate(update: ViewUpdate): void {
  updateListener?.(update)
}

/** Registers a function that receives every text tab after a successful save. */
export function onTabSaved(fn: (tab: TextTab) => void | Promise<void>): () => void {
  savedHandlers.push(fn)
  return () => {
    const at = savedHandlers.indexOf(fn)
    if (at >= 0) savedHandlers.splice(at, 1)
  }
}

export async function announceTabSaved(tab: Tab): Promise<void> {
  if (tab.kind !== 'text') return
  for (const fn of [...savedHandlers]) {
    try {
      await fn(tab)
    } catch (error) {
      // One failing after-save step must not keep the others from running.
      console.error('after-save handler failed', error)
    }
  }
}
