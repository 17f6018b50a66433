// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { Terminal } from '@xterm/xterm'
import { drawFloodsLessOften } from './drawing'

// An emulator's inner objects as xterm 6 has them, recording what reaches them.
function emulator() {
  const asked = { rows: [] as [number | undefined, number | undefined, number][], callbacks: 0, selection: [] as (boolean | undefined)[], input: 0 }
  const renders: (() => void)[] = []
  const core = {
    _renderService: {
      _renderDebouncer: {
        refresh: (start: number | undefined, end: number | undefined, count: number) => void asked.rows.push([start, end, count]),
        addRefreshCallback: (_callback: FrameRequestCallback) => ++asked.callbacks,
      },
    },
    _selectionService: { refresh: (linux?: boolean) => void asked.selection.push(linux) },
    _syncTextArea: () => void asked.input++,
  }
  const term = { _core: core, onRender: (handler: () => void) => renders.push(handler) } as unknown as Terminal
  // The emulator draws the rows it was asked for.
  const draw = () => renders.forEach((handler) => handler())
  return { term, core, asked, draw }
}

describe('drawFloodsLessOften', () => {
  let clock = 0
  const now = () => clock
  beforeEach(() => {
    vi.useFakeTimers()
    clock = 1000
  })
  afterEach(() => vi.useRealTimers())

  it('passes everything on at once while no flood comes', () => {
    const { term, core, asked, draw } = emulator()
    expect(drawFloodsLessOften(term, () => false, 50, now)).not.toBeNull()
    for (let i = 0; i < 3; i++) {
      core._renderService._renderDebouncer.refresh(i, i, 24)
      core._selectionService.refresh()
      core._syncTextArea()
      draw()
      clock += 5
    }
    expect(asked.rows).toEqual([[0, 0, 24], [1, 1, 24], [2, 2, 24]])
    expect(asked.selection).toHaveLength(3)
    expect(asked.input).toBe(3)
  })

  it('holds a flood drawn lately and releases it together once the gap has passed', () => {
    let flood = true
    const { term, core, asked, draw } = emulator()
    drawFloodsLessOften(term, () => flood, 50, now)
    const { refresh, addRefreshCallback } = core._renderService._renderDebouncer
    refresh(23, 23, 24)
    expect(asked.rows).toEqual([[23, 23, 24]])
    draw()
    clock += 10
    refresh(20, 23, 24)
    refresh(undefined, undefined, 24)
    refresh(5, 6, 24)
    core._selectionService.refresh()
    core._selectionService.refresh()
    core._syncTextArea()
    addRefreshCallback(() => undefined)
    expect(asked).toEqual({ rows: [[23, 23, 24]], callbacks: 0, selection: [], input: 0 })
    // Whatever comes while the release is due waits for it, the flood's end too.
    flood = false
    refresh(0, 0, 24)
    clock += 40
    vi.advanceTimersByTime(39)
    expect(asked.rows).toHaveLength(1)
    vi.advanceTimersByTime(1)
    expect(asked).toEqual({ rows: [[23, 23, 24], [0, 23, 24]], callbacks: 1, selection: [undefined], input: 1 })
    // No flood: the next draw is asked for at once.
    draw()
    refresh(3, 3, 24)
    expect(asked.rows.at(-1)).toEqual([3, 3, 24])
  })

  it('draws what is held when moving the hidden input or redrawing the selection throws', () => {
    for (const failing of ['_syncTextArea', '_selectionService'] as const) {
      const { term, core, asked, draw } = emulator()
      if (failing === '_syncTextArea') core._syncTextArea = () => { throw new Error('no input') }
      else core._selectionService.refresh = () => { throw new Error('no selection') }
      drawFloodsLessOften(term, () => true, 50, now)
      const { refresh, addRefreshCallback } = core._renderService._renderDebouncer
      refresh(0, 0, 24)
      draw()
      refresh(1, 2, 24)
      core._selectionService.refresh()
      core._syncTextArea()
      addRefreshCallback(() => undefined)
      clock += 50
      expect(() => vi.advanceTimersByTime(50), failing).toThrow()
      expect([asked.rows, asked.callbacks], failing).toEqual([[[0, 0, 24], [1, 2, 24]], 1])
      // Nothing stays held: the next output after the draw goes through as before.
      draw()
      clock += 100
      refresh(3, 3, 24)
      expect(asked.rows.at(-1), failing).toEqual([3, 3, 24])
    }
  })

  it('passes a Linux mouse selection on at once, and drops what is held when stopped', () => {
    const { term, core, asked, draw } = emulator()
    const stop = drawFloodsLessOften(term, () => true, 50, now)!
    draw()
    core._renderService._renderDebouncer.refresh(0, 1, 24)
    core._selectionService.refresh(true)
    expect(asked.selection).toEqual([true])
    stop()
    vi.advanceTimersByTime(100)
    expect(asked.rows).toEqual([])
  })

  it('fits the emulator the program ships', () => {
    const term = new Terminal()
    const element = document.createElement('div')
    document.body.appendChild(element)
    term.open(element)
    const stop = drawFloodsLessOften(term, () => true)
    expect(stop).not.toBeNull()
    stop!()
    term.dispose()
    element.remove()
  })

  it('leaves an emulator whose inner objects differ as it is', () => {
    const { term, core } = emulator()
    delete (core as { _syncTextArea?: unknown })._syncTextArea
    const refresh = core._renderService._renderDebouncer.refresh
    expect(drawFloodsLessOften(term, () => true)).toBeNull()
    expect(core._renderService._renderDebouncer.refresh).toBe(refresh)
  })
})
