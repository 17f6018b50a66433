// Drags of files that cross into another window of the application: which window lies under the
// pointer, and this window's side of the three events the dragging window sends.
import { shell } from '../shell'
import { hitTest, pathsPayload, type DropTarget } from './registry'

export const HOVER_EVENT = 'uvo:drag-hover'
export const LEAVE_EVENT = 'uvo:drag-leave'
export const DROP_EVENT = 'uvo:drag-drop'

export interface WindowHit {
  label: string
  /** The point in that window's own page coordinates. */
  x: number
  y: number
}

/** What the lookup reads of the shell's windows; each read may fail. */
export interface WindowReader {
  self: string
  labels(): Promise<string[]>
  read<T>(label: string, op: 'is_minimized' | 'is_visible' | 'inner_position' | 'inner_size' | 'scale_factor'): Promise<T>
}

function shellReader(): WindowReader {
  const current = shell()
  return {
    self: current.label,
    labels: async () => (await current.invoke('plugin:window|get_all_windows')) as string[],
    read: async <T>(label: string, op: string) => (await current.invoke(`plugin:window|${op}`, { label })) as T,
  }
}

const insideShell = () => shell().kind === 'desktop'

/**
 * The other window of the application under a point of the screen (logical pixels of this page),
 * in the shell's order; minimized, hidden and unreadable windows are passed over.
 */
export async function windowUnderPointer(screenX: number, screenY: number, reader?: WindowReader, ratio?: number): Promise<WindowHit | null> {
  if (!reader && !insideShell()) return null
  const windows = reader ?? shellReader()
  const scale = ratio ?? (window.devicePixelRatio || 1)
  const px = screenX * scale
  const py = screenY * scale
  let labels: string[]
  try {
    labels = await windows.labels()
  } catch {
    return null
  }
  for (const label of Array.isArray(labels) ? labels : []) {
    if (label === windows.self) continue
    try {
      const [minimized, visible, position, size, factor] = await Promise.all([
        windows.read<boolean>(label, 'is_minimized'),
        windows.read<boolean>(label, 'is_visible'),
        windows.read<{ x: number; y: number }>(label, 'inner_position'),
        windows.read<{ width: number; height: number }>(label, 'inner_size'),
        windows.read<number>(label, 'scale_factor'),
      ])
      if (minimized || !visible) continue
      if (px >= position.x && py >= position.y && px < position.x + size.width && py < position.y + size.height) {
        const own = factor > 0 ? factor : 1
        return { label, x: (px - position.x) / own, y: (py - position.y) / own }
      }
    } catch {
      // A window that closed or cannot be read is skipped.
    }
  }
  return null
}

/** Sends one of the drag events to another window; nothing waits for it, a failure is ignored. */
export function sendToWindow(label: string, event: string, payload: unknown): void {
  void Promise.resolve()
    .then(() => shell().emit(event, payload, label))
    .catch(() => undefined)
}

// The highlight of a drag coming from another window, apart from the page's own drags.
let remoteTarget: DropTarget | null = null

function pointOf(value: unknown): { x: number; y: number } | null {
  if (!value || typeof value !== 'object') return null
  const { x, y } = value as Record<string, unknown>
  return typeof x === 'number' && typeof y === 'number' && Number.isFinite(x) && Number.isFinite(y) ? { x, y } : null
}

export function remoteHover(value: unknown): void {
  const point = pointOf(value)
  const payload = pathsPayload((value as { payload?: unknown } | null)?.payload)
  const found = point && payload ? hitTest(point.x, point.y, payload) : null
  if (found?.key === remoteTarget?.key) return
  remoteTarget?.clear()
  remoteTarget = found
  found?.highlight()
}

export function remoteLeave(): void {
  remoteTarget?.clear()
  remoteTarget = null
}

export function remoteDrop(value: unknown): void {
  remoteLeave()
  const point = pointOf(value)
  const payload = pathsPayload((value as { payload?: unknown } | null)?.payload)
  if (!point || !payload) return
  void Promise.resolve(hitTest(point.x, point.y, payload)?.drop()).catch(() => undefined)
}

/** Subscribes this window to files dragged over it from another window (inside the shell). */
export async function listenForWindowDrags(): Promise<() => void> {
  if (!insideShell()) return () => undefined
  const current = shell()
  const subscribed = await Promise.allSettled([
    current.listen(HOVER_EVENT, (record) => remoteHover(record.payload)),
    current.listen(LEAVE_EVENT, () => remoteLeave()),
    current.listen(DROP_EVENT, (record) => remoteDrop(record.payload)),
  ])
  const ends = subscribed.flatMap((result) => (result.status === 'fulfilled' ? [result.value] : []))
  return () => ends.forEach((end) => void end().catch(() => undefined))
}
