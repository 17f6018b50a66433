// @vitest-environment happy-dom
import { mount } from '@vue/test-utils'
import { beforeEach, describe, expect, it } from 'vitest'
import { nextTick } from 'vue'
import { toasts } from '../dialogs/toasts'
import { calls, resetModel, transport } from '../workbench/model/testing'
import { LargeController, largeViewState, type EditState } from './controller'
import LargeView from './LargeView.vue'
import type { ViewportRow } from './rows'

// A small document of ASCII lines, answered as the back end would for one caret at a time.
function fakeDocument(lines: string[], complete = true) {
  const starts: number[] = []
  let at = 0
  for (const line of lines) {
    starts.push(at)
    at += line.length + 1
  }
  const total = at - 1
  const status = () => ({
    totalBytes: total,
    scannedBytes: complete ? total : 0,
    knownLines: lines.length,
    lineCount: complete ? lines.length : null,
    complete,
  })
  const lineOf = (offset: number) => starts.filter((s) => s <= offset).length - 1
  const row = (line: number, firstCol: number): ViewportRow => {
    const text = lines[line].slice(firstCol)
    return {
      line,
      row: 0,
      start: starts[line],
      text,
      textStart: starts[line] + Math.min(firstCol, lines[line].length),
      startCol: Math.min(firstCol, lines[line].length),
      runs: text.length ? [[text.length, 1, 1, 1]] : [],
      firstCol,
      width: lines[line].length,
      byteLen: lines[line].length,
      moreLeft: firstCol > 0 && lines[line].length > 0,
      moreRight: false,
      wide: [],
      highlights: [],
    }
  }
  let version = 0
  const edit = (change: [number, number] | null): EditState => ({
    version: ++version,
    len: total,
    modified: true,
    canUndo: true,
    canRedo: false,
    editable: true,
    saving: false,
    change,
  })
  transport()
    .on('large_viewport', ({ body }) => {
      const { req } = body as { req: { firstLine: number; rows: number; firstCol: number } }
      const out = []
      for (let l = req.firstLine; l < Math.min(lines.length, req.firstLine + req.rows); l++) out.push(row(l, req.firstCol))
      return { lines: out, top: 0, status: status() }
    })
    .on('large_status', status)
    .on('large_edit_state', () => ({ ...edit(null), version: 0, modified: false, canUndo: false }))
    .on('large_move', ({ body }) => {
      const { offset, motion, rows, goal } = body as { offset: number; motion: string; rows: number; goal: number | null }
      let target = offset
      const line = lineOf(offset)
      if (motion === 'down' || motion === 'up') {
        const next = Math.min(lines.length - 1, Math.max(0, line + (motion === 'down' ? rows : -rows)))
        target = starts[next] + Math.min(goal ?? offset - starts[line], lines[next].length)
      } else if (motion === 'right') target = Math.min(total, offset + 1)
      else if (motion === 'left') target = Math.max(0, offset - 1)
      const l = lineOf(target)
      return { offset: target, line: l, col: target - starts[l], row: 0 }
    })
    .on('large_edit', ({ body }) => {
      const { start, text } = body as { start: number; text: string }
      return edit([start, start + text.length])
    })
    .on('large_undo', () => edit([0, 0]))
    .on('large_copy', ({ body }) => {
      const [[from, to]] = (body as { ranges: [number, number][] }).ranges
      if (to - from > 4) throw { rudi: 'copy.tooLarge', message: 'the selection is too large to copy', detail: '256 MB' }
      return null
    })
  return { starts }
}

const settle = async () => {
  for (let i = 0; i < 10; i++) await new Promise((resolve) => setTimeout(resolve, 0))
}

beforeEach(() => {
  resetModel()
})

describe('the large-file view', () => {
  it('asks for the window it shows and maps the rows from the top one', async () => {
    fakeDocument(['zero', 'one', 'two', 'three'])
    const c = LargeController.create({ id: 7 })
    c.visibleRows = 2
    c.visibleCols = 10
    await c.refresh()
    await c.scrollTo(1, 2)
    expect(calls('large_viewport').at(-1)!.body).toEqual({
      id: 7,
      req: { firstLine: 1, rows: 3, firstCol: 2, cols: 11, tabWidth: 4, wrap: null },
    })
    expect([c.rowAt(0)?.text, c.rowAt(1)?.text]).toEqual(['e', 'o'])
    // The last lines stay at the bottom: the top never passes the last screenful.
    await c.scrollTo(99)
    expect(c.topLine).toBe(3)
  })

  it('moves the caret through the back end and keeps the goal column across lines', async () => {
    fakeDocument(['abcdef', 'x', 'abcdef'])
    const c = LargeController.create({ id: 1 })
    await c.place(4)
    await c.move('down', false)
    await c.move('down', true)
    const moves = calls('large_move').filter((call) => (call.body as { motion: string }).motion === 'down')
    expect(moves.map((call) => (call.body as { goal: number; offset: number }).goal)).toEqual([4, 4])
    expect(c.caret).toEqual({ offset: 13, line: 2, col: 4 })
    expect(c.range()).toEqual({ from: 8, to: 13 })
    const state = largeViewState(c)
    expect(state).toMatchObject({ caret: { line: 2, col: 4 }, cursors: 1, selected: 5, selectedLines: 2 })
  })

  it('sends typing as edits that join while they go on at the caret, and undo', async () => {
    fakeDocument(['hello', 'world'])
    const c = LargeController.create({ id: 2 })
    await c.place(5)
    await c.type('a')
    await c.type('b')
    await c.place(0)
    await c.type('c')
    await c.remove(-1)
    expect(calls('large_edit').map((call) => call.body)).toEqual([
      { id: 2, start: 5, end: 5, text: 'a', continues: false },
      { id: 2, start: 6, end: 6, text: 'b', continues: true },
      { id: 2, start: 0, end: 0, text: 'c', continues: false },
      { id: 2, start: 0, end: 1, text: '', continues: false },
    ])
    expect(c.edit.modified).toBe(true)
    await c.history('undo')
    expect(calls('large_undo')).toHaveLength(1)
    expect(c.caret.offset).toBe(0)
  })

  it('runs line operations on the selection and takes the selection the back end gives back', async () => {
    fakeDocument(['one', 'two'])
    transport().on('large_line_op', () => ({
      state: { version: 1, len: 7, modified: true, canUndo: true, canRedo: false, editable: true, saving: false, change: [0, 4] },
      selections: [[0, 1]],
    }))
    const c = LargeController.create({ id: 6 })
    await c.place(5)
    await c.lineOp('moveUp')
    expect(calls('large_line_op')[0].body).toEqual({ id: 6, op: 'moveUp', selections: [[5, 5]] })
    expect(c.range()).toEqual({ from: 0, to: 1 })
    expect(c.edit.modified).toBe(true)
    const readonly = LargeController.create({ id: 6 }, true)
    await readonly.lineOp('delete')
    await readonly.type('x')
    expect(calls('large_line_op')).toHaveLength(1)
    expect(calls('large_edit')).toHaveLength(0)
  })

  it('copies through the back end and says when a selection is too large', async () => {
    fakeDocument(['hello world'])
    const c = LargeController.create({ id: 3 })
    await c.select(0, 3)
    expect(await c.copy()).toBe(true)
    await c.select(0, 9)
    expect(await c.copy()).toBe(false)
    expect(calls('large_copy').map((call) => call.body)).toEqual([
      { id: 3, ranges: [[0, 3]] },
      { id: 3, ranges: [[0, 9]] },
    ])
    expect(toasts.at(-1)).toMatchObject({ kind: 'error', text: 'The selection is too large for the clipboard (at most 256 MB).' })
  })

  it('searches in the background, selects the first hit after the caret and steps through hits', async () => {
    fakeDocument(['one two', 'two one'])
    let polls = 0
    transport()
      .on('large_search_start', () => 1)
      .on('large_search_status', () => ({ id: 1, scannedBytes: 15, totalBytes: 15, count: 2, stored: 2, done: ++polls > 1, cancelled: false, error: null, elapsedMs: 3, stale: false }))
      .on('large_find', ({ body }) => {
        const { from, forward } = body as { from: number; forward: boolean }
        const hits = [4, 8]
        const hit = forward ? (hits.find((h) => h >= from) ?? hits[0]) : (hits.filter((h) => h < from).at(-1) ?? hits[1])
        return { offset: hit, len: 3 }
      })
      .on('large_search_index_at', ({ body }) => ((body as { offset: number }).offset === 4 ? 0 : 1))
      .on('large_search_hits', ({ body }) => [{ offset: (body as { from: number }).from === 0 ? 4 : 8, len: 3 }])
    const c = LargeController.create({ id: 4 })
    await c.place(1)
    await c.setQuery({ pattern: 'two', regex: false, caseSensitive: true, wholeWord: false })
    await settle()
    expect(calls('large_search_start')[0].body).toEqual({ id: 4, query: { pattern: 'two', regex: false, caseSensitive: true, wholeWord: false } })
    expect(c.range()).toEqual({ from: 4, to: 7 })
    expect(c.search.number).toBe(1)
    await c.findNext(true)
    await settle()
    expect(c.range()).toEqual({ from: 8, to: 11 })
    expect(c.search.number).toBe(2)
    await c.findNext(true)
    expect(c.range()).toEqual({ from: 4, to: 7 })
  })

  it('draws the rows and publishes its state on mounting and after edits', async () => {
    fakeDocument(['first line', 'second'])
    const view = mount(LargeView, { props: { doc: { id: 5, path: '/w/big.log', size: 17, encoding: 'utf-8', bom: false } as never } })
    await settle()
    expect(view.findAll('.line .text').map((el) => el.text())).toEqual(['first line', 'second'])
    const states = view.emitted('state') as [{ view: { status: { lineCount: number }; caret: unknown }; modified: boolean }][]
    expect(states.at(-1)![0]).toMatchObject({ view: { status: { complete: true, lineCount: 2 }, caret: { line: 0, col: 0 } }, modified: false })
    const input = view.find('textarea.input')
    ;(input.element as HTMLTextAreaElement).value = 'x'
    await input.trigger('input')
    await settle()
    await nextTick()
    expect(calls('large_edit')[0].body).toMatchObject({ start: 0, end: 0, text: 'x' })
    expect((view.emitted('state') as [{ modified: boolean }][]).at(-1)![0].modified).toBe(true)
    view.unmount()
  })
})
