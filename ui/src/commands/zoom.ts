// Font zoom per area: the interface follows each step at once; the setting is written once the
// steps pause, so a run of presses makes one write.
import { settings, settingsStore } from '../settings'

export type ZoomArea = 'editor' | 'tree' | 'tab' | 'terminal' | 'agent'

export const zoomSettings: Record<ZoomArea, string> = {
  editor: 'font_zoom',
  tree: 'tree_font_zoom',
  tab: 'tab_font_zoom',
  terminal: 'terminal_font_zoom',
  agent: 'agent_font_zoom',
}

export const ZOOM_MIN = -20
export const ZOOM_MAX = 40
export const ZOOM_WRITE_DELAY_MS = 600

const timers = new Map<ZoomArea, ReturnType<typeof setTimeout>>()

function zoomOf(area: ZoomArea): number {
  const value = settings[zoomSettings[area]]
  return typeof value === 'number' && Number.isFinite(value) ? value : 0
}

function write(area: ZoomArea): void {
  timers.delete(area)
  void settingsStore.setSetting(zoomSettings[area], zoomOf(area))
}

// Step +1 or -1 within the bounds; no step puts the area back to 0.
export function zoomArea(area: ZoomArea, step?: number): void {
  const current = zoomOf(area)
  const next = step === undefined ? 0 : Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, Math.round(current + step)))
  if (next === current) return
  settings[zoomSettings[area]] = next
  const pending = timers.get(area)
  if (pending !== undefined) clearTimeout(pending)
  timers.set(area, setTimeout(() => write(area), ZOOM_WRITE_DELAY_MS))
}

// Writes every zoom still waiting for its timer (the settings dialog opens, the window closes).
export function flushZoom(): void {
  for (const [area, timer] of [...timers]) {
    clearTimeout(timer)
    write(area)
  }
}
