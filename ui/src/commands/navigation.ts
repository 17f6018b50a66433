// The navigation history: places the caret jumped from and to, stepped through with back and
// forward. Jumps close to the current place in the same tab replace it instead of piling up.
import { nextTick, shallowReactive } from 'vue'
import { EditorSelection } from '@codemirror/state'

import { activateTab, currentEditorView, findTab, openPath, pendingReveal } from '../workbench/model'

export interface Location {
  tabId: string
  path: string | null
  pos: number
}

export const HISTORY_LIMIT = 100
export const NEAR_CHARS = 200
export const STEP_QUIET_MS = 800

// Oldest first; the palette shows it latest first.
export const recentLocations = shallowReactive<Location[]>([])
let index = -1
let quietUntil = 0

export function historyIndex(): number {
  return index
}

// Ordinary records are ignored for a while (a jump under way records its own ends).
export function quietJumps(ms: number): void {
  quietUntil = Math.max(quietUntil, Date.now() + ms)
}

export function recordJump(location: Location, force = false): void {
  if (!force && Date.now() < quietUntil) return
  const current = recentLocations[index]
  if (current && current.tabId === location.tabId && Math.abs(current.pos - location.pos) < NEAR_CHARS) {
    recentLocations.splice(index, 1, { ...location })
    return
  }
  recentLocations.splice(index + 1)
  recentLocations.push({ ...location })
  if (recentLocations.length > HISTORY_LIMIT) recentLocations.splice(0, recentLocations.length - HISTORY_LIMIT)
  index = recentLocations.length - 1
}

// Goes to a recorded place: its tab when still open, else its file opened again.
export async function openLocation(location: Location): Promise<void> {
  quietJumps(STEP_QUIET_MS)
  let tab = findTab(location.tabId)
  if (tab) {
    activateTab(tab.id, true)
  } else if (location.path) {
    tab = (await openPath(location.path, {})) ?? undefined
  }
  if (!tab || tab.kind !== 'text' || !tab.doc.loaded || !tab.doc.state) return
  const pos = Math.max(0, Math.min(location.pos, tab.doc.state.doc.length))
  await nextTick()
  const view = currentEditorView()
  if (view && view.state === tab.doc.state) {
    view.dispatch({ selection: EditorSelection.cursor(pos), scrollIntoView: true })
    return
  }
  // Not shown yet: the pane puts the caret there once it shows the tab.
  const line = tab.doc.state.doc.lineAt(pos)
  pendingReveal.value = { tabId: tab.id, line: line.number, col: pos - line.from + 1 }
}

export function stepHistory(step: 1 | -1): Promise<void> {
  const target = recentLocations[index + step]
  if (!target) return Promise.resolve()
  index += step
  return openLocation(target)
}

// For tests: an empty history.
export function clearHistory(): void {
  recentLocations.splice(0)
  index = -1
  quietUntil = 0
}

