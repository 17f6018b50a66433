// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { BLINK_MS, CURSOR_OFF_CLASS, restartBlink, startBlink, stopBlink } from './blink'

describe('cursor blink', () => {
  let element: HTMLElement
  const off = () => element.classList.contains(CURSOR_OFF_CLASS)
  // Whether the cursor was off after each step of `ms` from now.
  const watch = (steps: number, ms: number) =>
    Array.from({ length: steps }, () => {
      vi.advanceTimersByTime(ms)
      return off()
    })

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] })
    element = document.createElement('div')
  })
  afterEach(() => {
    stopBlink()
    vi.useRealTimers()
  })

  it('turns the cursor off and on every BLINK_MS', () => {
    startBlink(element, true)
    expect(watch(4, BLINK_MS)).toEqual([true, false, true, false])
  })

  it('keeps the cursor shown BLINK_MS after the last output, however often output comes', () => {
    startBlink(element, true)
    for (let i = 0; i < 20; i++) {
      vi.advanceTimersByTime(BLINK_MS / 4)
      restartBlink(element)
      expect(off()).toBe(false)
    }
    expect(watch(2, BLINK_MS / 2 - 1)).toEqual([false, false])
    expect(watch(1, 2)).toEqual([true])
    expect(watch(1, BLINK_MS)).toEqual([false])
  })

  it('shows an off cursor at once on output and blinks afresh from then', () => {
    startBlink(element, true)
    vi.advanceTimersByTime(BLINK_MS + 100)
    expect(off()).toBe(true)
    restartBlink(element)
    expect(off()).toBe(false)
    expect(watch(2, BLINK_MS - 1)).toEqual([false, true])
  })

  it('leaves the cursor shown when blinking is off, stopped, or output goes to another terminal', () => {
    const other = document.createElement('div')
    startBlink(element, false)
    expect(watch(3, BLINK_MS)).toEqual([false, false, false])
    startBlink(element, true)
    restartBlink(other)
    vi.advanceTimersByTime(BLINK_MS)
    expect(off()).toBe(true)
    stopBlink(other)
    expect(off()).toBe(true)
    stopBlink(element)
    expect(watch(3, BLINK_MS)).toEqual([false, false, false])
  })
})
