// @vitest-environment happy-dom
import { mount } from '@vue/test-utils'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { toasts } from '../dialogs/toasts'
import { calls, resetModel, transport } from '../workbench/model/testing'
import { LargeController, largeViewState, type EditState } from './controller'
import LargeView from './LargeView.vue'
import type { ViewportRow } from './rows'

const page = vi.hoisted(() => ({ browserTab: false }))
vi.mock('../workbench/clipboard', async (original) => ({
  ...(await original<typeof import('../workbench/clipboard')>()),
  inBrowserTab: () => page.browserTab,
}))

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
  const row = (line: number, firstCol: number, wrap: number | null = null, r = 0): ViewportRow => {
    const text = wrap ? lines[line].slice(r * wrap, (r + 1) * wrap) : lines[line].slice(firstCol)
    if (wrap) firstCol = r * wrap
    return {
      line,
      row: r,
      start: starts[line],
      text,
      textStart: starts[line] + Math.min(firstCol, lines[line].length),
      startCol: Math.min(firstCol, lines[line].length),
      runs: text.length ? [[text.length, 1, 1, 1]] : [],
      firstCol,
      width: lines[line].length,
      byteLen: lines[line].length,
      moreLeft: firstCol > 0 && lines[line].length > 0,
      moreRight: wrap ? (r + 1) * wrap < lines[line].length : false,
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
  // With wrapping: every (line, row) of the document in order, moved through as the engine does.
  const wrappedRows = (w: number) => lines.flatMap((text, line) => Array.from({ length: Math.max(1, Math.ceil(text.length / w)) }, (_, r) => [line, r]))
  const move = (offset: number, motion: string, rows: number, goal: number | null) => {
    let target = offset
    const line = lineOf(offset)
    if (motion === 'down' || motion === 'up') {
      const next = Math.min(lines.length - 1, Math.max(0, line + (motion === 'down' ? rows : -rows)))
      target = starts[next] + Math.min(goal ?? offset - starts[line], lines[next].length)
    } else if (motion === 'right') target = Math.min(total, offset + 1)
    else if (motion === 'left') target = Math.max(0, offset - 1)
    else if (motion === 'lineEnd') target = starts[line] + lines[line].length
    return target
  }
  transport()
    .on('large_viewport', ({ body }) => {
      const { req } = body as { req: { firstLine: number; rows: number; firstCol: number; wrap: number | null; firstRow?: number; skipRows?: number; before?: number } }
      if (req.wrap) {
        const all = wrappedRows(req.wrap)
        const at = all.findIndex(([l, r]) => l === req.firstLine && r === (req.firstRow ?? 0))
        const want = Math.max(0, Math.min(all.length - 1, at + (req.skipRows ?? 0)))
        const from = Math.max(0, want - (req.before ?? 0))
        const picked = all.slice(from, want + req.rows)
        return { lines: picked.map(([l, r]) => row(l, 0, req.wrap, r)), top: want - from, status: status() }
      }
      const out = []
      for (let l = req.firstLine; l < Math.min(lines.length, req.firstLine + req.rows); l++) out.push(row(l, req.firstCol))
      return { lines: out, top: 0, status: status() }
    })
    .on('large_status', status)
    .on('large_edit_state', () => ({ ...edit(null), version: 0, modified: false, canUndo: false }))
    .on('large_move', ({ body }) => {
      const { offset, motion, rows, goal, wrap } = body as { offset: number; motion: string; rows: number; goal: number | null; wrap: number | null }
      const target = move(offset, motion, rows, goal)
      const l = lineOf(target)
      const col = target - starts[l]
      return { offset: target, line: l, col, row: wrap ? Math.floor(Math.min(col, Math.max(0, lines[l].length - 1)) / wrap) : 0 }
    })
    .on('large_move_many', ({ body }) => {
      const { offsets, motion, rows, goals } = body as { offsets: number[]; motion: string; rows: number; goals: (number | null)[] }
      const vertical = motion === 'up' || motion === 'down'
      return offsets.map((o, i) => {
        const goal = goals[i] ?? o - starts[lineOf(o)]
        return { offset: move(o, motion, rows, vertical ? goal : null), goal: vertical ? goal : null }
      })
    })
    .on('large_apply', () => edit(null))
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
    .on('large_copy_text', ({ body }) => {
      const [[from, to]] = (body as { ranges: [number, number][] }).ranges
      return lines.join('\n').slice(from, to)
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
    expect(c.caret).toEqual({ offset: 13, line: 2, col: 4, row: 0 })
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

  it('in a browser tab puts the copied text on the browser clipboard, and a refused Cut deletes nothing', async () => {
    fakeDocument(['hello world'])
    page.browserTab = true
    const written: string[] = []
    const write = vi.spyOn(navigator.clipboard, 'writeText').mockImplementation(async (text: string) => void written.push(text))
    try {
      const c = LargeController.create({ id: 3 })
      await c.select(0, 3)
      expect(await c.copy()).toBe(true)
      expect(written).toEqual(['hel'])
      expect(calls('large_copy')).toHaveLength(0)

      write.mockRejectedValue(new Error('not allowed'))
      await c.cut()
      expect(calls('large_edit')).toHaveLength(0)
      expect(toasts.at(-1)).toMatchObject({ kind: 'error', text: expect.stringContaining('nothing was copied') })

      write.mockImplementation(async (text: string) => void written.push(text))
      await c.cut()
      expect(written).toEqual(['hel', 'hel'])
      expect(calls('large_edit')).toHaveLength(1)
    } finally {
      write.mockRestore()
      page.browserTab = false
    }
  })

  it('copies and cuts what the keys pressed just before select, and a key right after a Cut types where the text was', async () => {
    fakeDocument(['hello world', 'next'])
    page.browserTab = true
    const written: string[] = []
    const write = vi.spyOn(navigator.clipboard, 'writeText').mockImplementation(async (text: string) => void written.push(text))
    try {
      const c = LargeController.create({ id: 4 })
      // Shift+End and Ctrl+C pressed before the motion's answer is back.
      void c.move('lineEnd', true)
      expect(await c.copy()).toBe(true)
      expect(written).toEqual(['hello world'])

      await c.place(12)
      void c.move('lineEnd', true)
      void c.cut()
      await c.type('x')
      expect(written).toEqual(['hello world', 'next'])
      expect(calls('large_edit').map((call) => call.body)).toMatchObject([
        { start: 12, end: 16, text: '' },
        { start: 12, end: 12, text: 'x' },
      ])
    } finally {
      write.mockRestore()
      page.browserTab = false
    }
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

  it('lists the hits a page at a time, with the progress while it runs, then the time and the capped note', async () => {
    fakeDocument(['two two', 'two'])
    let status = { id: 1, scannedBytes: 5, totalBytes: 10, count: 1, stored: 1, done: false, cancelled: false, error: null, elapsedMs: 40, stale: false }
    const hit = (n: number) => ({ offset: n * 4, len: 3, line: n === 0 ? 0 : null, preview: 'éa two b', previewMatch: [3, 3] })
    transport()
      .on('large_search_start', () => 1)
      .on('large_search_status', () => status)
      .on('large_find', () => ({ offset: 0, len: 3 }))
      .on('large_search_index_at', () => 0)
      .on('large_search_hits', ({ body }) => {
        const { from, max } = body as { from: number; max: number }
        return Array.from({ length: Math.max(0, Math.min(max, status.stored - from)) }, (_, i) => hit(from + i))
      })
    const view = mount(LargeView, { props: { doc: { id: 6, path: '/w/big.log', size: 11, encoding: 'utf-8', bom: false } as never } })
    await settle()
    const exposed = view.vm as unknown as { act: (id: string) => unknown; controller: LargeController }
    exposed.act('find.open')
    await exposed.controller.setQuery({ pattern: 'two', regex: false, caseSensitive: false, wholeWord: false })
    await settle()
    expect(view.get('[data-test=large-search-results]').text()).toBe('Searching… 50% (1 found)')
    expect(view.findAll('[data-test=large-search-note]')).toHaveLength(0)
    expect(view.findAll('[data-test=large-hit]')).toHaveLength(1)
    const first = view.get('[data-test=large-hit]')
    expect([first.get('.hit-line').text(), first.get('.match').text(), first.text()]).toEqual(['1', 'two', '1éa two b'])

    // Done: 1,000,500 matches, 1,000,000 kept; the list holds the first page and offers the next.
    status = { ...status, scannedBytes: 10, count: 1_000_500, stored: 1_000_000, done: true, elapsedMs: 2345 }
    // The next poll, 150 ms on, finds the search done.
    for (let i = 0; i < 100 && !view.find('[data-test=large-search-note]').exists(); i++) await new Promise((resolve) => setTimeout(resolve, 20))
    expect(view.findAll('[data-test=large-search-note]').map((n) => n.text())).toEqual([
      'Searched in 2.3 s',
      'The list holds the first 1,000,000 of 1,000,500 matches.',
    ])
    expect(view.findAll('[data-test=large-hit]')).toHaveLength(200)
    expect(view.findAll('[data-test=large-hit] .hit-line')[1].text()).toBe('…')
    // The button and a scroll to the list's end at once ask for one page.
    await Promise.all([view.get('[data-test=large-hits-more]').trigger('click'), exposed.controller.loadHits()])
    await settle()
    expect(view.findAll('[data-test=large-hit]')).toHaveLength(400)
    // Pages of 200: the first filled up while the search ran, then the next one (rows of one
    // are the numbering of the selected hit).
    const asked = calls('large_search_hits').map((call) => call.body as { from: number; max: number }).filter((b) => b.max !== 1)
    expect([...new Set(asked.map((b) => `${b.from}+${b.max}`))]).toEqual(['0+200', '1+199', '200+200'])
    expect(asked.filter((b) => b.from === 200)).toHaveLength(1)
    view.unmount()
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

  it('leaves the keys with a search opened while the last one was still being cleared', async () => {
    fakeDocument(['one two', 'two'])
    let cleared: () => void = () => undefined
    transport()
      .on('large_search_start', () => 1)
      .on('large_search_status', () => null)
      .on('large_search_clear', () => new Promise<null>((resolve) => (cleared = () => resolve(null))))
    const view = mount(LargeView, {
      attachTo: document.body,
      props: { doc: { id: 7, path: '/w/big.log', size: 11, encoding: 'utf-8', bom: false } as never },
    })
    await settle()
    const exposed = view.vm as unknown as { act: (id: string) => unknown }
    exposed.act('find.open')
    await settle()
    await view.get('[data-test=large-search-input]').trigger('keydown', { key: 'Escape' })
    await settle()
    expect(document.activeElement).toBe(view.get('textarea.input').element)
    // The back end answers the clear only once the search is open again.
    exposed.act('find.open')
    await settle()
    const search = view.get('[data-test=large-search-input]').element
    expect(document.activeElement).toBe(search)
    cleared()
    await settle()
    expect(document.activeElement).toBe(search)
    view.unmount()
  })

  it('adds carets above, below and by Alt+click, moves and types at all of them in one step', async () => {
    fakeDocument(['abc', 'abc', 'abc', 'abc'])
    const c = LargeController.create({ id: 8 })
    await c.place(1)
    await c.cloneCaret(1)
    await c.cloneCaret(1)
    expect(c.ranges()).toEqual([{ from: 1, to: 1 }, { from: 5, to: 5 }, { from: 9, to: 9 }])
    expect(largeViewState(c).cursors).toBe(3)
    await c.move('right', false)
    expect(calls('large_move_many').at(-1)!.body).toMatchObject({ offsets: [9, 1, 5], motion: 'right' })
    await c.type('x')
    await c.type('y')
    expect(calls('large_apply').map((call) => call.body)).toEqual([
      {
        id: 8,
        ops: [10, 6, 2].map((at) => ({ kind: 'replace', start: at, end: at, text: 'x' })),
        continues: false,
      },
      {
        id: 8,
        ops: [13, 8, 3].map((at) => ({ kind: 'replace', start: at, end: at, text: 'y' })),
        continues: true,
      },
    ])
    expect(c.ranges().map((r) => r.from)).toEqual([4, 10, 16])
    // Backspace at carets side by side takes one character each; é is two bytes in UTF-8.
    await c.remove(-1)
    expect((calls('large_apply').at(-1)!.body as { ops: unknown[] }).ops).toEqual(
      [15, 9, 3].map((at) => ({ kind: 'replace', start: at, end: at + 1, text: '' })),
    )
    await c.type('é')
    expect(c.ranges().map((r) => r.from)).toEqual([5, 12, 19])
    // Alt+click on a caret takes it away, elsewhere adds one; a plain click or Escape leaves one.
    await c.toggleCaret(12)
    expect(c.ranges().map((r) => r.from)).toEqual([5, 19])
    await c.toggleCaret(0)
    expect(c.ranges().map((r) => r.from)).toEqual([0, 5, 19])
    expect(c.caret.offset).toBe(0)
    await c.collapse()
    expect(c.ranges()).toEqual([{ from: 0, to: 0 }])
  })

  it('selects the word at the caret, then each next occurrence, and all of them', async () => {
    fakeDocument(['foo bar foo', 'foo'])
    transport()
      .on('large_word_at', () => [0, 3])
      .on('large_text', () => 'foo')
      .on('large_find', ({ body }) => {
        const hits = [0, 8, 12]
        const from = (body as { from: number }).from
        return { offset: hits.find((h) => h >= from) ?? hits[0], len: 3 }
      })
      .on('large_find_all', () => [0, 8, 12].map((offset) => ({ offset, len: 3 })))
    const c = LargeController.create({ id: 9 })
    await c.place(1)
    await c.addNextOccurrence()
    expect(c.ranges()).toEqual([{ from: 0, to: 3 }])
    await c.addNextOccurrence()
    await c.addNextOccurrence()
    expect(c.ranges()).toEqual([{ from: 0, to: 3 }, { from: 8, to: 11 }, { from: 12, to: 15 }])
    expect(calls('large_find').map((call) => (call.body as { from: number; query: { pattern: string } }).from)).toEqual([3, 11])
    // Past the last one the search wraps to a selection that is already there: nothing is added.
    await c.addNextOccurrence()
    expect(c.ranges()).toHaveLength(3)
    await c.unselectOccurrence()
    expect(c.ranges()).toHaveLength(2)
    await c.place(1)
    await c.selectAllOccurrences()
    expect(c.ranges()).toHaveLength(3)
    expect(c.caret.offset).toBe(3)
  })

  it('wraps long lines: asks for wrapped rows, scrolls over them and moves with the wrap width', async () => {
    fakeDocument(['abcdefghij', 'xy', 'abcdefghij', 'z'])
    const c = LargeController.create({ id: 10 })
    c.visibleRows = 3
    c.visibleCols = 4
    await c.refresh()
    await c.setWrap(true)
    expect(calls('large_viewport').at(-1)!.body).toMatchObject({
      req: { firstLine: 0, rows: 4, tabWidth: 4, wrap: 4, firstRow: 0, skipRows: 0, before: 3 },
    })
    expect([0, 1, 2].map((i) => [c.rowAt(i)?.line, c.rowAt(i)?.row, c.rowAt(i)?.text])).toEqual([
      [0, 0, 'abcd'],
      [0, 1, 'efgh'],
      [0, 2, 'ij'],
    ])
    // Scrolling goes by rows; the top never passes the last screenful of rows.
    await c.scrollBy(2)
    expect([c.topLine, c.topRow]).toEqual([0, 2])
    await c.scrollBy(50)
    expect([c.topLine, c.topRow, c.rowAt(2)?.line]).toEqual([2, 1, 3])
    // A caret below the window brings its row to the bottom; motions carry the width.
    await c.scrollTo(0)
    await c.place(22)
    await c.move('right', false)
    expect(calls('large_move').at(-1)!.body).toMatchObject({ motion: 'right', wrap: 4 })
    expect(c.caret).toMatchObject({ line: 2, row: 2 })
    expect(c.caretScreenRow()).toBe(2)
    await c.setWrap(false)
    expect(calls('large_viewport').at(-1)!.body).toMatchObject({ req: { wrap: null } })
  })
})
