// The focused terminal's cursor blinks by a class toggled here: the emulator's own blink is an
// endless animation, which has the browser lay out and paint the whole window every frame for as
// long as a terminal has focus, and an echo then waits behind those frames. Output shows the
// cursor again and starts the blink afresh, as the emulator's blink does. A flood is parsed many
// times a second, so output only notes the time; the blink's timer reads it when it is due.

export const BLINK_MS = 500
export const CURSOR_OFF_CLASS = 'is-cursor-off'

let timer: ReturnType<typeof setTimeout> | null = null
let blinking: HTMLElement | null = null
let off = false
// When the cursor was last shown: it stays shown BLINK_MS from then.
let shownAt = 0

function tick(): void {
  const element = blinking
  if (!element) return
  const wait = shownAt + BLINK_MS - performance.now()
  if (!off && wait > 0) {
    timer = setTimeout(tick, wait)
    return
  }
  off = !off
  element.classList.toggle(CURSOR_OFF_CLASS, off)
  shownAt = performance.now()
  timer = setTimeout(tick, BLINK_MS)
}

/** Ends the blink (of `element` only, when given) with the cursor shown. */
export function stopBlink(element?: HTMLElement): void {
  if (element && blinking !== element) return
  if (timer !== null) clearTimeout(timer)
  timer = null
  blinking?.classList.remove(CURSOR_OFF_CLASS)
  blinking = null
  off = false
}

/** Blinks the cursor of `element` (which took focus) from now on, if blinking is on. */
export function startBlink(element: HTMLElement, enabled: boolean): void {
  stopBlink()
  if (!enabled) return
  blinking = element
  shownAt = performance.now()
  timer = setTimeout(tick, BLINK_MS)
}

/** Output in `element`: its cursor is shown and blinks again BLINK_MS later. */
export function restartBlink(element: HTMLElement): void {
  if (blinking !== element) return
  shownAt = performance.now()
  if (!off) return
  off = false
  element.classList.remove(CURSOR_OFF_CLASS)
}
