// The large-file view's rows as the back end gives them, and the arithmetic that maps columns,
// characters and byte offsets within a row. The view never holds the document's text: a row
// carries its own text, the runs that tie each shown character to its bytes and columns, and the
// matches of the active search.

export type Run = [count: number, bytes: number, chars: number, cols: number]

export interface ViewportRow {
  line: number
  row: number
  start: number
  text: string
  textStart: number
  startCol: number
  runs: Run[]
  firstCol: number
  width: number | null
  byteLen: number
  moreLeft: boolean
  moreRight: boolean
  wide: number[]
  highlights: [first: number, count: number, offset: number][]
}

export interface DocStatus {
  totalBytes: number
  scannedBytes: number
  knownLines: number
  lineCount: number | null
  longestLine?: number
  complete: boolean
  error?: string | null
}

export interface Viewport {
  lines: ViewportRow[]
  top: number
  status: DocStatus
  // The search's expression ran into the engine's limits on some row (its highlights are cut).
  matchLimit?: string | null
}

// One shown character: where it sits in `text`, in the document and on screen.
export interface Cell {
  char: number
  chars: number
  byte: number
  bytes: number
  col: number
  cols: number
}

export function cells(row: ViewportRow): Cell[] {
  const out: Cell[] = []
  let char = 0
  let byte = row.textStart
  let col = row.startCol
  for (const [count, bytes, chars, cols] of row.runs) {
    for (let i = 0; i < count; i++) {
      out.push({ char, chars, byte, bytes, col, cols })
      char += chars
      byte += bytes
      col += cols
    }
  }
  return out
}

export function lineEnd(row: ViewportRow): number {
  return row.start + row.byteLen
}

// The caret offset nearest to a display column of the row: before a character when the column
// lies in its first half, after it otherwise; past the shown text, the line's end when the line
// ends inside the window. In a wrapped row (row.row > 0 or another row follows, with `wrapped`)
// the caret stays on the row: after a character that began on the row before, and, past the end
// of a row that goes on, before its last character (after it the caret would be the next row's).
export function offsetAtColumn(row: ViewportRow, col: number, wrapped = false): number {
  const all = cells(row)
  if (all.length === 0) return row.textStart
  for (const cell of all) {
    if (wrapped && cell.col < row.firstCol) {
      if (col < cell.col + cell.cols) return cell.byte + cell.bytes
      continue
    }
    if (col < cell.col + cell.cols / 2) return cell.byte
    if (col < cell.col + cell.cols) return wrapped && row.moreRight && cell === all[all.length - 1] ? cell.byte : cell.byte + cell.bytes
  }
  const last = all[all.length - 1]
  if (!row.moreRight) return lineEnd(row)
  return wrapped ? last.byte : last.byte + last.bytes
}

export interface Piece {
  text: string
  col: number
  cols: number
  match: boolean
  current: boolean
  sel: boolean
}

// The row's text cut into pieces of equal marking (selected, a search match, the current match),
// each with the column it starts at, so that the view draws them at their places.
export function pieces(row: ViewportRow, selections: readonly Range[], current: number | null): Piece[] {
  const all = cells(row)
  const marks = new Map<number, { current: boolean }>()
  for (const [first, count, offset] of row.highlights) {
    for (let c = first; c < first + count; c++) marks.set(c, { current: current !== null && offset === current })
  }
  const out: Piece[] = []
  for (const cell of all) {
    const mark = marks.get(cell.char)
    const sel = selections.some((r) => cell.byte >= r.from && cell.byte < r.to)
    const text = row.text.slice(cell.char, cell.char + cell.chars)
    const prev = out[out.length - 1]
    const match = !!mark
    const isCurrent = !!mark?.current
    if (prev && prev.match === match && prev.current === isCurrent && prev.sel === sel) {
      prev.text += text
      prev.cols += cell.cols
    } else {
      out.push({ text, col: cell.col, cols: cell.cols, match, current: isCurrent, sel })
    }
  }
  return out
}

// Whether the row's line break lies inside the selection (drawn as one selected column).
export function breakSelected(row: ViewportRow, selections: readonly Range[]): boolean {
  if (row.moreRight) return false
  const end = lineEnd(row)
  return selections.some((r) => r.from <= end && r.to > end)
}

// The display column at which a caret at the offset is drawn in this row, or null when the row
// does not show it. At the seam of two wrapped rows the caret belongs to the later one, and at
// the line's end to the line's last row.
export function caretColumn(row: ViewportRow, offset: number): number | null {
  if (offset < row.start || offset > lineEnd(row)) return null
  let byte = row.textStart
  let col = row.startCol
  if (offset < byte) return null
  for (const [count, bytes, , cols] of row.runs) {
    if (offset < byte + count * bytes) {
      const k = Math.floor((offset - byte) / bytes)
      return col + k * cols
    }
    byte += count * bytes
    col += count * cols
  }
  if (offset === byte && (!row.moreRight || offset === lineEnd(row))) return col
  return null
}

export interface Range {
  from: number
  to: number
}

// A selection: where it was begun and the caret's end; goal is the column kept by up and down.
export interface Selection {
  anchor: number
  head: number
  goal: number | null
}

// Selections in document order with overlapping ones (and carets at the same place) joined;
// `main` says which one is the main selection, before and after.
export function mergeSelections(list: readonly Selection[], main: number): { selections: Selection[]; main: number } {
  const order = list.map((s, i) => ({ s, i })).sort((a, b) => Math.min(a.s.anchor, a.s.head) - Math.min(b.s.anchor, b.s.head))
  const out: { s: Selection; main: boolean }[] = []
  for (const { s, i } of order) {
    const from = Math.min(s.anchor, s.head)
    const to = Math.max(s.anchor, s.head)
    const prev = out[out.length - 1]
    const pFrom = prev ? Math.min(prev.s.anchor, prev.s.head) : 0
    const pTo = prev ? Math.max(prev.s.anchor, prev.s.head) : 0
    if (prev && (from < pTo || (from === pTo && (from === to || pFrom === pTo)))) {
      const lo = Math.min(pFrom, from)
      const hi = Math.max(pTo, to)
      // The joined selection keeps the direction of the main one when it is part of it.
      const forward = i === main ? s.head >= s.anchor : prev.s.head >= prev.s.anchor
      const goal = i === main ? s.goal : prev.s.goal
      prev.s = forward ? { anchor: lo, head: hi, goal } : { anchor: hi, head: lo, goal }
      prev.main ||= i === main
    } else {
      out.push({ s: { ...s }, main: i === main })
    }
  }
  return { selections: out.map((o) => o.s), main: Math.max(0, out.findIndex((o) => o.main)) }
}

// Kinds of edits that join the one before them into one undo step when they continue where it
// left the caret: a word typed letter by letter is undone at once.
export type EditKind = 'type' | 'back' | 'del' | 'other'

export interface LastEdit {
  kind: EditKind
  caret: number
}

export function continuesEdit(last: LastEdit | null, kind: EditKind, start: number, end: number, empty: boolean): boolean {
  if (!last || kind === 'other' || last.kind !== kind || !empty) return false
  if (kind === 'back') return end === last.caret
  return start === last.caret
}
