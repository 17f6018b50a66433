// A drag with the pointer inside the page: the ghost that follows it, the highlighted target,
// the crossing into another window of the application, and the turn into an operating-system
// drag when the files leave for another program.
import { backend } from '../backend'
import { showToast } from '../dialogs/toasts'
import { errorText, translate } from '../i18n'
import { hitTest, isRemotePath, type DragPayload, type DropTarget } from './registry'
import { DROP_EVENT, HOVER_EVENT, LEAVE_EVENT, sendToWindow, windowUnderPointer, type WindowHit } from './windows'

export const DRAG_THRESHOLD = 5
const GHOST_DX = 16
const GHOST_DY = 12
const OUT_TOAST_MS = 8000

/** What a drag asks of the world around the page; tests put their own in. */
export interface DragServices {
  windowUnderPointer(screenX: number, screenY: number): Promise<WindowHit | null>
  send(label: string, event: string, payload: unknown): void
  dragOut(paths: string[]): Promise<unknown>
  prepareRemote(connection: string, paths: string[]): Promise<unknown>
}

const defaultServices: DragServices = {
  windowUnderPointer: (x, y) => windowUnderPointer(x, y),
  send: sendToWindow,
  dragOut: (paths) => backend.dragOut(paths) as Promise<unknown>,
  prepareRemote: (connection, paths) => backend.sshDragPrepare(connection, paths) as Promise<unknown>,
}
let services: DragServices = defaultServices

export function setDragServices(next: DragServices | null): void {
  services = next ?? defaultServices
}

// The click that follows the release of a drag belongs to the drag, not to what lies below.
let swallowClick = false
let clickGuard = false
function guardClicks(): void {
  if (clickGuard) return
  clickGuard = true
  window.addEventListener(
    'click',
    (event) => {
      if (!swallowClick) return
      swallowClick = false
      event.preventDefault()
      event.stopPropagation()
    },
    true,
  )
}

// The drag being watched, if any: at most one per page, since the pointer belongs to one source.
// A press while one still runs means its release was lost; that one is cancelled.
let cancelRunning: (() => void) | null = null

// "ssh://<connection>/<path>": grouped by connection for the download before a drag out.
function remoteGroups(paths: string[]): Map<string, string[]> {
  const groups = new Map<string, string[]>()
  for (const path of paths.filter(isRemotePath)) {
    const rest = path.slice('ssh://'.length)
    const cut = rest.indexOf('/')
    const connection = cut < 0 ? rest : rest.slice(0, cut)
    groups.set(connection, [...(groups.get(connection) ?? []), cut < 0 ? '/' : rest.slice(cut)])
  }
  return groups
}

// The local copies of the remote paths, or the failure of their download. It starts with the
// drag so that a drag out finds the copies ready; its failure is only news once the files leave.
type Download = { copies: string[] } | { failure: unknown }

async function downloadRemote(paths: string[]): Promise<Download> {
  const groups = [...remoteGroups(paths)]
  try {
    const copies = await Promise.all(groups.map(([connection, remote]) => services.prepareRemote(connection, remote)))
    return { copies: copies.flatMap((list) => (Array.isArray(list) ? list.filter((p): p is string => typeof p === 'string') : [])) }
  } catch (failure) {
    return { failure }
  }
}

function showDownloadFailure(failure: unknown): void {
  const code = (failure as { rudi?: unknown } | null)?.rudi
  if (code === 'ssh.dragTooBig') showToast(translate('drag.outTooBig', { detail: errorText(failure) }), 'info', { timeout: OUT_TOAST_MS })
  else showToast(translate('drag.outFailed', { detail: errorText(failure) }), 'error', { timeout: OUT_TOAST_MS })
}

/**
 * Watches a possible drag from a pointer press on a source: nothing shows until the pointer has
 * moved 5 pixels; a press and release short of that stays an ordinary click.
 */
export function startDrag(event: PointerEvent, payload: DragPayload, label: string): void {
  if (event.button !== 0) return
  cancelRunning?.()
  guardClicks()
  const start = { x: event.clientX, y: event.clientY }
  const source = event.currentTarget instanceof Element ? event.currentTarget : null
  const pointerId = event.pointerId
  let started = false
  let ended = false
  let hovered: string | null = null
  let lookup = false
  let wentOut = false
  let local: DropTarget | null = null
  let ghost: HTMLElement | null = null
  let hint: HTMLElement | null = null
  let download: Promise<Download> | null = null

  const inside = (e: PointerEvent) => e.clientX >= 0 && e.clientY >= 0 && e.clientX < window.innerWidth && e.clientY < window.innerHeight

  const setLocal = (next: DropTarget | null) => {
    if (next?.key === local?.key) return
    local?.clear()
    local = next
    next?.highlight()
    if (hint) hint.textContent = next?.hint ?? ''
  }

  const leaveHovered = () => {
    if (hovered) services.send(hovered, LEAVE_EVENT, null)
    hovered = null
  }

  const begin = () => {
    started = true
    try {
      if (source && pointerId !== undefined) source.setPointerCapture(pointerId)
    } catch {
      // Capture is a comfort; the window's listeners follow the pointer anyway.
    }
    ghost = document.createElement('div')
    ghost.className = 'drag-ghost'
    const name = document.createElement('div')
    name.className = 'drag-ghost__name'
    name.textContent = label
    hint = document.createElement('div')
    hint.className = 'drag-ghost__hint'
    ghost.append(name, hint)
    document.body.append(ghost)
    document.body.classList.add('is-dragging')
    if (payload.kind === 'paths' && payload.paths.some(isRemotePath)) download = downloadRemote(payload.paths)
  }

  const stop = () => {
    if (ended) return null
    ended = true
    cancelRunning = null
    window.removeEventListener('pointermove', onMove, true)
    window.removeEventListener('pointerup', onUp, true)
    window.removeEventListener('pointercancel', onCancel, true)
    window.removeEventListener('keydown', onKey, true)
    try {
      if (source && pointerId !== undefined && source.hasPointerCapture?.(pointerId)) source.releasePointerCapture(pointerId)
    } catch {
      // Already released.
    }
    ghost?.remove()
    ghost = hint = null
    document.body.classList.remove('is-dragging')
    if (!started) return null
    swallowClick = true
    setTimeout(() => (swallowClick = false), 0)
    const kept = local
    local?.clear()
    local = null
    return kept
  }

  // Once per drag: the files go on as a drag of the operating system, into any program.
  const goOut = async () => {
    if (wentOut || payload.kind !== 'paths') return
    wentOut = true
    stop()
    leaveHovered()
    const paths = payload.paths.filter((path) => !isRemotePath(path))
    if (download) {
      const done = await download
      if ('failure' in done) return showDownloadFailure(done.failure)
      paths.push(...done.copies)
    }
    if (paths.length) await services.dragOut(paths).catch(() => undefined)
  }

  const lookUp = (e: PointerEvent) => {
    lookup = true
    void services
      .windowUnderPointer(e.screenX, e.screenY)
      .catch(() => null)
      .then((found) => {
        lookup = false
        if (ended) return
        if (hovered && hovered !== found?.label) leaveHovered()
        hovered = found?.label ?? null
        if (found) services.send(found.label, HOVER_EVENT, { x: found.x, y: found.y, payload })
        else void goOut()
      })
  }

  const onMove = (e: PointerEvent) => {
    if (pointerId !== undefined && e.pointerId !== undefined && e.pointerId !== pointerId) return
    if (!started) {
      if (Math.hypot(e.clientX - start.x, e.clientY - start.y) < DRAG_THRESHOLD) return
      begin()
    }
    if (ghost) {
      ghost.style.left = `${e.clientX + GHOST_DX}px`
      ghost.style.top = `${e.clientY + GHOST_DY}px`
    }
    if (inside(e)) {
      leaveHovered()
      setLocal(hitTest(e.clientX, e.clientY, payload))
      return
    }
    setLocal(null)
    if (payload.kind === 'paths' && !lookup) lookUp(e)
  }

  const onUp = (e: PointerEvent) => {
    if (pointerId !== undefined && e.pointerId !== undefined && e.pointerId !== pointerId) return
    const kept = stop()
    if (!started) return
    if (inside(e)) {
      leaveHovered()
      const target = kept ?? hitTest(e.clientX, e.clientY, payload)
      void Promise.resolve(target?.drop()).catch(() => undefined)
      return
    }
    if (payload.kind !== 'paths') return
    void services
      .windowUnderPointer(e.screenX, e.screenY)
      .catch(() => null)
      .then((found) => {
        if (hovered && hovered !== found?.label) leaveHovered()
        if (found) services.send(found.label, DROP_EVENT, { x: found.x, y: found.y, payload })
      })
  }

  const onCancel = () => {
    stop()
    leaveHovered()
  }

  const onKey = (e: KeyboardEvent) => {
    if (e.key !== 'Escape') return
    e.preventDefault()
    e.stopPropagation()
    onCancel()
  }

  cancelRunning = onCancel
  window.addEventListener('pointermove', onMove, true)
  window.addEventListener('pointerup', onUp, true)
  window.addEventListener('pointercancel', onCancel, true)
  window.addEventListener('keydown', onKey, true)
}
