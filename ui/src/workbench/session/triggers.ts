// When the window's session is written: a while after whatever it records changed. The model's
// edit listener asks for saves after edits and caret moves through the scheduler installed here.
import { toRaw, watch } from 'vue'

import { trees } from '../../tree'
import type { TextDocument } from '../model/types'
import { allTabs, workspace } from '../model/workspace'
import { discardKept, trackChange } from './buffers'
import { addAutoVersions, addSaveToHistory, AUTO_HISTORY_MS } from './history'
import { model } from './model-link'
import { saveSessionNow, scheduleSessionSave } from './session'

export const EDIT_SAVE_MS = 2000
export const CARET_SAVE_MS = 5000
export const TOOL_SAVE_MS = 800

export interface TriggerOptions {
  // Called with the tool and layout changes, which also change the window's stored geometry.
  saveWindowState?: () => unknown
}

/**
 * Installs the window's session-save triggers, the journal of typed changes and the five-minute
 * local-history versions; answers the function that removes them.
 */
export function installSessionTriggers(options: TriggerOptions = {}): () => void {
  model.setSessionSaveScheduler(scheduleSessionSave)
  model.setChangeTracker(trackChange)
  // After a save: the session (the tab's kept text is no longer needed) and the file's history.
  const stopSaved = model.onTabSaved(async (tab) => {
    await saveSessionNow()
    await addSaveToHistory(tab)
  })

  const stops: (() => void)[] = []
  // Watchers run in the order made: for a tool change the shorter delay is set last and wins.
  stops.push(
    watch(
      () =>
        JSON.stringify([
          workspace.groups.map((g) => [g.activeId, g.tabs.map((t) => [t.id, t.title, t.dirty, t.preview])]),
          workspace.layout,
          workspace.sizes,
          workspace.focusMode,
          workspace.leftTool,
          workspace.bottomTool,
          workspace.leftWidth,
          workspace.bottomHeight,
          workspace.folders,
          workspace.activeGroup,
          [...trees.project.expanded],
          model.consultColumn.value,
        ]),
      () => scheduleSessionSave(EDIT_SAVE_MS),
    ),
  )
  stops.push(
    watch(
      () => [workspace.focusMode, workspace.leftTool, workspace.bottomTool, workspace.layout, workspace.leftWidth, workspace.bottomHeight],
      () => {
        scheduleSessionSave(TOOL_SAVE_MS)
        void options.saveWindowState?.()
      },
    ),
  )
  stops.push(
    watch(
      () => allTabs().map((t) => (t.kind === 'large' ? t.state?.view : undefined)),
      () => scheduleSessionSave(CARET_SAVE_MS),
      { deep: true },
    ),
  )

  // A document whose tab is gone takes its kept text and history with it.
  let open = new Set<TextDocument>()
  stops.push(
    watch(
      () => allTabs().flatMap((t) => (t.kind === 'text' ? [toRaw(t.doc)] : [])),
      (docs) => {
        const now = new Set(docs)
        for (const doc of open) if (!now.has(doc)) void discardKept(doc)
        open = now
      },
      { immediate: true },
    ),
  )

  const autoTimer = setInterval(() => void addAutoVersions(), AUTO_HISTORY_MS)
  return () => {
    stops.forEach((stop) => stop())
    clearInterval(autoTimer)
    stopSaved()
    model.setSessionSaveScheduler(null)
    model.setChangeTracker(null)
  }
}
