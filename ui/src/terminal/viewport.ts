// xterm 6 brings its scrollbar up to date on every line that scrolls (sizes, position, a fresh
// hide timer), which under a flood of output costs more than parsing the text. The scrollbar is
// only seen once per frame, so the line-by-line updates are folded into one before the frame is
// drawn. Rows are drawn from the buffer, never from the scrollbar, so nothing else changes.
// This reaches into the emulator's inner objects; when they are not as expected (another xterm
// version), the emulator is left as it is.
import type { Terminal } from '@xterm/xterm'

interface Viewport {
  _sync?: (ydisp?: number) => void
}

interface RenderService {
  addRefreshCallback?: (callback: FrameRequestCallback) => number
}

export function syncScrollbarOncePerFrame(term: Terminal): boolean {
  const core = (term as unknown as { _core?: { _viewport?: Viewport; _renderService?: RenderService } })._core
  const viewport = core?._viewport
  const render = core?._renderService
  const sync = viewport?._sync
  if (!viewport || typeof sync !== 'function' || typeof render?.addRefreshCallback !== 'function') return false
  const original = sync.bind(viewport)
  let queued = false
  // A call with a position (a resize, a buffer switch) goes through at once.
  viewport._sync = (ydisp?: number) => {
    if (ydisp !== undefined) return original(ydisp)
    if (queued) return
    queued = true
    render.addRefreshCallback!(() => {
      queued = false
      original()
    })
  }
  return true
}

