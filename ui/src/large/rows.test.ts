import { describe, expect, it } from 'vitest'
import { breakSelected, caretColumn, continuesEdit, mergeSelections, offsetAtColumn, pieces, type ViewportRow } from './rows'

// "a\tbé" at tab width 4 from column 0: a (1 byte), tab (4 columns), b, é (2 bytes), in a line at 100.
function row(extra: Partial<ViewportRow> = {}): ViewportRow {
  return {
    line: 3,
    row: 0,
    start: 100,
    text: 'a   bé',
    textStart: 100,
    startCol: 0,
    runs: [
      [1, 1, 1, 1],
      [1, 1, 3, 3],
      [1, 1, 1, 1],
      [1, 2, 1, 1],
    ],
    firstCol: 0,
    width: 6,
    byteLen: 5,
    moreLeft: false,
    moreRight: false,
    wide: [],
    highlights: [],
    ...extra,
  }
}

describe('row arithmetic', () => {
  it.each([
    [0, 100],
    [0.4, 100],
    [0.6, 101],
    [1.4, 101],
    [2.6, 102],
    [4.2, 102],
    [4.6, 103],
    [5.4, 103],
    [5.6, 105],
    [40, 105],
  ])('column %s maps to offset %s', (col, offset) => {
    expect(offsetAtColumn(row(), col)).toBe(offset)
  })

  it('past the shown text of a line that goes on, the caret stops after the last shown character', () => {
    expect(offsetAtColumn(row({ moreRight: true }), 40)).toBe(105)
    expect(offsetAtColumn(row({ text: '', runs: [], textStart: 105, startCol: 6, moreLeft: true }), 9)).toBe(105)
  })

  it('keeps a click in a wrapped row on that row', () => {
    // The row "é" + "b" of a line wrapped at 4 whose "bé" goes on: a click past its end lands
    // before its last character; a tab begun on the row before is passed over.
    const second = row({ row: 1, firstCol: 4, textStart: 101, startCol: 1, text: 'x b', runs: [[1, 1, 3, 3], [1, 1, 1, 1]], moreRight: true, byteLen: 9 })
    expect(offsetAtColumn(second, 40, true)).toBe(102)
    expect(offsetAtColumn(second, 4.9, true)).toBe(102)
    expect(offsetAtColumn(second, 4.2, true)).toBe(102)
    expect(offsetAtColumn(second, 40)).toBe(103)
    const last = row({ row: 1, firstCol: 4, textStart: 102, startCol: 4, text: 'bé', runs: [[1, 1, 1, 1], [1, 2, 1, 1]] })
    expect(offsetAtColumn(last, 40, true)).toBe(105)
  })

  it('cuts the text into pieces of equal marking at their columns', () => {
    const marked = row({ highlights: [[4, 2, 102]] })
    const shape = (selection: { from: number; to: number } | null, current: number | null) =>
      pieces(marked, selection ? [selection] : [], current).map((p) => [p.text, p.col, p.cols, p.sel, p.match, p.current])
    expect(shape({ from: 101, to: 103 }, 102)).toEqual([
      ['a', 0, 1, false, false, false],
      ['   ', 1, 3, true, false, false],
      ['b', 4, 1, true, true, true],
      ['é', 5, 1, false, true, true],
    ])
    expect(shape(null, 7)).toEqual([
      ['a   ', 0, 4, false, false, false],
      ['bé', 4, 2, false, true, false],
    ])
    expect(breakSelected(row(), [{ from: 104, to: 106 }])).toBe(true)
    expect(breakSelected(row(), [{ from: 100, to: 105 }])).toBe(false)
    // Several selections mark their own characters each.
    expect(pieces(marked, [{ from: 100, to: 101 }, { from: 103, to: 105 }], null).map((p) => [p.text, p.sel])).toEqual([
      ['a', true],
      ['   ', false],
      ['b', false],
      ['é', true],
    ])
  })

  it('finds the column a caret is drawn at, and which wrapped row shows it', () => {
    const cases: [string, Partial<ViewportRow>, number, number | null][] = [
      ['line start', {}, 100, 0],
      ['after the tab', {}, 102, 4],
      ['the line end', {}, 105, 6],
      ['another line', {}, 99, null],
      ['the seam belongs to the next row', { moreRight: true, byteLen: 8 }, 105, null],
      ['the second row of a wrapped line', { row: 1, firstCol: 4, textStart: 102, startCol: 4, text: 'bé', runs: [[1, 1, 1, 1], [1, 2, 1, 1]] }, 102, 4],
      ['before that row', { row: 1, firstCol: 4, textStart: 102, startCol: 4, text: 'bé', runs: [[1, 1, 1, 1], [1, 2, 1, 1]] }, 101, null],
    ]
    for (const [name, extra, offset, col] of cases) expect(caretColumn(row(extra), offset), name).toBe(col)
  })

  it('joins overlapping selections and carets at one place, keeping the main one', () => {
    const sel = (anchor: number, head: number) => ({ anchor, head, goal: null })
    expect(mergeSelections([sel(9, 9), sel(1, 4), sel(3, 6), sel(9, 9), sel(6, 8)], 2)).toEqual({
      selections: [sel(1, 6), sel(6, 8), sel(9, 9)],
      main: 0,
    })
    // A backwards main selection stays backwards when another joins it.
    expect(mergeSelections([sel(2, 3), sel(5, 1)], 1)).toEqual({ selections: [sel(5, 1)], main: 0 })
    expect(mergeSelections([sel(4, 4), sel(0, 0)], 0)).toEqual({ selections: [sel(0, 0), sel(4, 4)], main: 1 })
  })

  it.each([
    ['a second letter right after the first joins it', { kind: 'type', caret: 10 }, 'type', 10, 10, true, true],
    ['typing elsewhere starts a new step', { kind: 'type', caret: 10 }, 'type', 12, 12, true, false],
    ['typing over a selection starts a new step', { kind: 'type', caret: 10 }, 'type', 10, 14, false, false],
    ['backspace after backspace joins', { kind: 'back', caret: 9 }, 'back', 8, 9, true, true],
    ['delete after delete joins', { kind: 'del', caret: 9 }, 'del', 9, 10, true, true],
    ['backspace after typing starts a new step', { kind: 'type', caret: 9 }, 'back', 8, 9, true, false],
    ['the first edit starts a new step', null, 'type', 0, 0, true, false],
  ] as const)('%s', (_name, last, kind, start, end, empty, joins) => {
    expect(continuesEdit(last, kind, start, end, empty)).toBe(joins)
  })
})
