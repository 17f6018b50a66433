// Under a flood of output xterm has the browser draw a frame at every display refresh: between its
// 12 ms parsing slices the rows are built again, and each line that scrolls asks for the selection
// to be drawn again and moves the hidden input to the cursor, so the page's style, layout, paint
// and commit run each time too; together that costs the page's main thread about half of what
// parsing the text does. While output keeps coming, this work is held and done together at most
// once per FLOOD_FRAME_MS; other output (a key's echo, a prompt, a full-screen program's redraw)
// is drawn in the next frame as before, and what a flood leaves held is drawn once the gap ends.
// This reaches into the emulator's inner objects; when they are not as expected (another xterm
// version), the emulator is left as it is.
import type { Terminal } from '@xterm/xterm'

export const FLOOD_FRAME_MS = 50

interface RenderDebouncer {
  refresh?: (start: number | undefined, end: number | undefined, count: number) => void
  addRefreshCallback?: (callback: FrameRequestCallback) => number
}

interface Core {
  _renderService?: { _renderDebouncer?: RenderDebouncer }
  _selectionService?: { refresh?: (linuxMouseSelection?: boolean) => void }
  _syncTextArea?: () => void
}

/**
 * Holds the emulator's drawing back while `flooding()` says output keeps coming and the last draw
 * was less than `gapMs` ago. Answers the function that drops what is held (before the emulator is
 * disposed), or null when the emulator could not be fitted so.
 */
export function drawFloodsLessOften(
  term: Terminal,
  flooding: () => boolean,
  gapMs = FLOOD_FRAME_MS,
  now: () => number = () => performance.now(),
): (() => void) | null {
  const core = (term as unknown as { _core?: Core })._core
  const debouncer = core?._renderService?._renderDebouncer
  const selection = core?._selectionService
  const refresh = debouncer?.refresh
  const addCallback = debouncer?.addRefreshCallback
  const refreshSelection = selection?.refresh
  const syncInput = core?._syncTextArea
  if (!core || !debouncer || !selection || typeof refresh !== 'function' || typeof addCallback !== 'function' ||
      typeof refreshSelection !== 'function' || typeof syncInput !== 'function') return null

  let drawnAt = Number.NEGATIVE_INFINITY
  let timer: ReturnType<typeof setTimeout> | null = null
  // Rows released and not drawn yet: what is asked for meanwhile joins that draw.
  let drawing = false
  // What is held: rows to draw (from `start` to `end`, of `count`), frame callbacks, a selection
  // redraw and a move of the hidden input.
  let rows = false
  let start = 0
  let end = 0
  let count = 0
  let callbacks: FrameRequestCallback[] = []
  let selectionLater = false
  let inputLater = false
  term.onRender(() => {
    drawnAt = now()
    drawing = false
  })

  const release = () => {
    if (timer !== null) clearTimeout(timer)
    timer = null
    const input = inputLater
    const select = selectionLater
    inputLater = false
    selectionLater = false
    // Whatever of it throws, the rest still goes: held rows with no timer due would never draw.
    try {
      if (input) syncInput.call(core)
    } finally {
      try {
        if (select) refreshSelection.call(selection)
      } finally {
        const waiting = callbacks
        callbacks = []
        try {
          if (rows) {
            rows = false
            drawing = true
            refresh.call(debouncer, start, end, count)
          }
        } finally {
          for (const callback of waiting) addCallback.call(debouncer, callback)
        }
      }
    }
  }
  // Whether what was just asked for waits; when it does not, everything held goes now. Asked once
  // per line that scrolls, so a release that is due or a draw on its way settles it at once, and
  // what is held already waits without asking again (it is held only while a release is due).
  const held = (): boolean => {
    if (timer !== null) return true
    if (!drawing) {
      const wait = drawnAt + gapMs - now()
      if (wait > 0 && flooding()) {
        timer = setTimeout(release, wait)
        return true
      }
    }
    release()
    return false
  }

  debouncer.refresh = (rowStart, rowEnd, rowCount) => {
    const from = rowStart ?? 0
    const to = rowEnd ?? rowCount - 1
    start = rows ? Math.min(start, from) : from
    end = rows ? Math.max(end, to) : to
    count = rowCount
    rows = true
    held()
  }
  debouncer.addRefreshCallback = (callback) => {
    callbacks.push(callback)
    held()
    return 0
  }
  selection.refresh = (linuxMouseSelection) => {
    // A selection made with the mouse on Linux goes to the primary selection at once.
    if (linuxMouseSelection) return refreshSelection.call(selection, linuxMouseSelection)
    if (selectionLater) return
    selectionLater = true
    held()
  }
  core._syncTextArea = () => {
    if (inputLater) return
    inputLater = true
    held()
  }
  return () => {
    if (timer !== null) clearTimeout(timer)
    timer = null
  }
}
