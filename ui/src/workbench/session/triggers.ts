// When the window's session is written: a while after whatever it records changed, and the
// idle tabs' editor states given back a while after a tab switch.
import { toRaw, watch } from 'vue'

import type { TextDocument } from '../model/types'
import { allTabs, currentTab, workspace } from '../model/workspace'
import { discardKept } from './buffers'
import { addAutoVersions, addSaveToHistory, AUTO_HISTORY_MS } from './history'
import { model } from './model-link'
import { saveSessionNow, scheduleSessionSave, unloadIdleTabs } from './session'

export const EDIT_SAVE_MS = 2000
export const CARET_SAVE_MS = 5000
export const TOOL_SAVE_MS = 800
export const UNLOAD_AFTER_SWITCH_MS = 1500

export interface TriggerOptions {
  // Called with the tool and layout changes, which also change the window's stored geometry.
  saveWindowState?: () => void
}

/** Installs the session-save triggers of the window; answers the function that removes them. */
export function installSessionTriggers(options: TriggerOptions = {}): () => void {
  model.setSessionSaveScheduler(scheduleSessionSave)
  model.onTabSaved((tab) => {
    void saveSessionNow()
    void addSaveToHistory(tab)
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
        ]),
      () => scheduleSessionSave(EDIT_SAVE_MS),
    ),
  )
  stops.push(
    watch(
      () => [workspace.focusMode, workspace.leftTool, workspace.bottomTool, workspace.layout, workspace.leftWidth, workspace.bottomHeight],
      () => {
        scheduleSessionSave(TOOL_SAVE_MS)
        options.saveWindowState?.()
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

  let unloadTimer: ReturnType<typeof setTimeout> | null = null
  stops.push(
    watch(
      () => currentTab()?.id,
      () => {
        if (unloadTimer !== null) clearTimeout(unloadTimer)
        unloadTimer = setTimeout(() => {
          unloadTimer = null
          void unloadIdleTabs()
        }, UNLOAD_AFTER_SWITCH_MS)
      },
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
    if (unloadTimer !== null) clearTimeout(unloadTimer)
  }
}
