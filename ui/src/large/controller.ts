// What one large-file view knows and does, apart from drawing: the rows on screen, the scroll
// position (by line, or by line and wrapped row), the selections as byte offsets (one main caret
// and any number of others), edits with their undo grouping, the search and the state it
// publishes on its tab. Every change of the text and every caret motion is asked of the
// back end; the view only keeps offsets and the rows it was last given.

import { reactive } from 'vue'
import { backend } from '../backend'
import { errorText, translate } from '../i18n'
import { showToast } from '../dialogs/toasts'
import { copyText, inBrowserTab } from '../workbench/clipboard'
import { continuesEdit, mergeSelections, type DocStatus, type EditKind, type LastEdit, type Selection, type Viewport, type ViewportRow } from './rows'

export interface LargeViewState {
  status: { complete: boolean; scannedBytes: number; totalBytes: number; knownLines: number; lineCount: number | null }
  caret: { line: number; col: number }
  cursors: number
  selected: number
  selectedLines: number
  saving: boolean
  lastViewportMs: number
  wrap: boolean
}

export interface EditState {
  version: number
  len: number
  modified: boolean
  canUndo: boolean
  canRedo: boolean
  editable: boolean
  saving: boolean
  change: [number, number] | null
}

interface CaretPosition {
  offset: number
  line: number
  col: number
  row: number
}

export interface SearchQuery {
  pattern: string
  regex: boolean
  caseSensitive: boolean
  wholeWord: boolean
}

export interface SearchStatus {
  id: number
  scannedBytes: number
  totalBytes: number
  count: number
  stored: number
  done: boolean
  cancelled: boolean
  error: string | null
  elapsedMs: number
  stale: boolean
}

// One row of the search's hit list: the line (null while the index has not got there) and a
// preview of the line, with the match's place in it counted in characters.
export interface HitRow {
  offset: number
  len: number
  line: number | null
  preview: string
  previewMatch: [number, number]
}

export type Motion =
  | 'left'
  | 'right'
  | 'wordLeft'
  | 'wordRight'
  | 'home'
  | 'lineStart'
  | 'lineEnd'
  | 'up'
  | 'down'
  | 'docStart'
  | 'docEnd'

type DocRef = { id: number | string; lineEnding?: unknown; encoding?: unknown }

const STATUS_POLL_MS = 250
const SEARCH_POLL_MS = 150
// Rows of the hit list asked for at a time.
export const HIT_PAGE = 200

export function largeViewState(c: LargeController): LargeViewState {
  const s = c.status
  const { from, to } = c.range()
  return {
    status: {
      complete: s.complete,
      scannedBytes: s.scannedBytes,
      totalBytes: s.totalBytes,
      knownLines: s.knownLines,
      lineCount: s.lineCount,
    },
    caret: { line: c.caret.line, col: c.caret.col },
    cursors: 1 + c.others.length,
    selected: to - from,
    selectedLines: to > from ? Math.abs(c.anchorLine.value - c.caret.line) + 1 : 0,
    saving: c.edit.saving,
    lastViewportMs: c.lastViewportMs,
    wrap: c.wrap,
  }
}

export class LargeController {
  readonly id: number | string
  readonly readonly: boolean
  readonly lineEnding: string
  encoding: string
  tabWidth = 4
  // The window: the top line, the first column, and how many rows and columns fit.
  topLine = 0
  // With wrapping, the row of the top line that the window starts at.
  topRow = 0
  firstCol = 0
  wrap = false
  visibleRows = 30
  visibleCols = 120
  rows: ViewportRow[] = []
  top = 0
  status: DocStatus = { totalBytes: 0, scannedBytes: 0, knownLines: 1, lineCount: null, complete: false }
  lastViewportMs = 0
  widest = 0
  // The selection: anchor and head as byte offsets; the caret is the head.
  anchor = 0
  caret = { offset: 0, line: 0, col: 0, row: 0 }
  anchorLine = { value: 0 }
  goal: number | null = null
  // The carets besides the main one, in no particular order.
  others: Selection[] = []
  edit: EditState = {
    version: 0,
    len: 0,
    modified: false,
    canUndo: false,
    canRedo: false,
    editable: false,
    saving: false,
    change: null,
  }
  search = {
    query: { pattern: '', regex: false, caseSensitive: false, wholeWord: false } as SearchQuery,
    status: null as SearchStatus | null,
    current: null as { offset: number; len: number } | null,
    number: null as number | null,
    error: null as string | null,
    hits: [] as HitRow[],
  }
  private last: LastEdit | null = null
  // With several carets: where each caret stood after the last edit that may be joined.
  private lastCarets: number[] = []
  private viewportSeq = 0
  private statusTimer: ReturnType<typeof setTimeout> | null = null
  private searchTimer: ReturnType<typeof setTimeout> | null = null
  private searchSeq = 0
  private jumpedToFirst = false
  private searchFrom = 0
  private closed = false
  // Edits go one after another, so that every one is computed on the text the one before left.
  private queue: Promise<unknown> = Promise.resolve()

  constructor(info: DocRef, readonly_ = false) {
    this.id = info.id
    this.readonly = readonly_
    this.lineEnding = info.lineEnding === 'crlf' ? '\r\n' : '\n'
    this.encoding = typeof info.encoding === 'string' ? info.encoding : 'utf-8'
  }

  static create(info: DocRef, readonly_ = false): LargeController {
    return reactive(new LargeController(info, readonly_)) as LargeController
  }

  range(): { from: number; to: number } {
    return { from: Math.min(this.anchor, this.caret.offset), to: Math.max(this.anchor, this.caret.offset) }
  }

  // Every selection, the main one included, in document order.
  selections(): Selection[] {
    const all = [{ anchor: this.anchor, head: this.caret.offset, goal: this.goal }, ...this.others]
    return all.sort((a, b) => Math.min(a.anchor, a.head) - Math.min(b.anchor, b.head))
  }

  ranges(): { from: number; to: number }[] {
    return this.selections().map((s) => ({ from: Math.min(s.anchor, s.head), to: Math.max(s.anchor, s.head) }))
  }

  lineTotal(): number {
    return Math.max(1, this.status.lineCount ?? this.status.knownLines)
  }

  maxTop(): number {
    return Math.max(0, this.lineTotal() - this.visibleRows + 1)
  }

  // Columns per row when wrapping: the window's width, as the back end allows it.
  wrapWidth(): number | null {
    return this.wrap ? Math.min(2000, Math.max(2, this.visibleCols)) : null
  }

  private layout(): { tabWidth: number; wrap: number | null } {
    return { tabWidth: this.tabWidth, wrap: this.wrapWidth() }
  }

  // The screen row of the rows given by the back end, `null` below the document's end.
  rowAt(screen: number): ViewportRow | null {
    return this.rows[this.top + screen] ?? null
  }

  async start(): Promise<void> {
    await this.refresh()
    await this.pollStatus()
  }

  stop(): void {
    this.closed = true
    if (this.statusTimer) clearTimeout(this.statusTimer)
    if (this.searchTimer) clearTimeout(this.searchTimer)
  }

  // skip: with wrapping, rows to move the top by before the rows are taken (negative upwards).
  async refresh(skip = 0): Promise<void> {
    const seq = ++this.viewportSeq
    const began = performance.now()
    const wrap = this.wrapWidth()
    const req = wrap
      ? {
          firstLine: this.topLine,
          rows: Math.min(500, this.visibleRows + 1),
          firstCol: 0,
          cols: Math.min(2000, this.visibleCols + 1),
          tabWidth: this.tabWidth,
          wrap,
          firstRow: this.topRow,
          skipRows: Math.max(-10000, Math.min(10000, Math.round(skip))),
          // The rows above let the top move back when it went past the last screenful.
          before: Math.min(500, this.visibleRows),
        }
      : {
          firstLine: this.topLine,
          rows: Math.min(500, this.visibleRows + 1),
          firstCol: this.firstCol,
          cols: Math.min(2000, this.visibleCols + 1),
          tabWidth: this.tabWidth,
          wrap: null,
        }
    let reply: Viewport
    try {
      reply = (await backend.largeViewport(this.id, req)) as Viewport
    } catch {
      return
    }
    if (seq !== this.viewportSeq || this.closed) return
    let top = reply.top
    if (wrap) {
      // The last row stays at the bottom, as without wrapping the last line does.
      top = Math.max(0, Math.min(top, reply.lines.length - this.visibleRows))
      const first = reply.lines[top]
      if (first) {
        this.topLine = first.line
        this.topRow = first.row
      }
    }
    this.rows = reply.lines
    this.top = top
    this.status = reply.status
    // Said once, in the search bar, until the query changes.
    if (reply.matchLimit && this.search.query.pattern && !this.search.error) this.search.error = reply.matchLimit
    this.lastViewportMs = Math.round(performance.now() - began)
    for (const row of reply.lines) if (row.width !== null && row.width > this.widest) this.widest = row.width
  }

  // While the line index is being built the status is asked for a few times a second; the rows
  // follow when lines on screen have come in. Once complete, the edit state tells if edits go.
  private async pollStatus(): Promise<void> {
    if (this.closed || this.status.complete) {
      if (this.status.complete) await this.loadEditState()
      return
    }
    let status: DocStatus
    try {
      status = (await backend.largeStatus(this.id)) as DocStatus
    } catch {
      return
    }
    if (this.closed) return
    const grew = status.knownLines !== this.status.knownLines
    this.status = status
    if (grew && this.rows.length - this.top < this.visibleRows) await this.refresh()
    if (status.complete) {
      await this.refresh()
      await this.loadEditState()
      return
    }
    this.statusTimer = setTimeout(() => void this.pollStatus(), STATUS_POLL_MS)
  }

  private async loadEditState(): Promise<void> {
    try {
      this.edit = (await backend.largeEditState(this.id)) as EditState
    } catch {
      /* the state stays as the last edit left it */
    }
  }

  scrollTo(line: number, col = this.firstCol): Promise<void> {
    const top = Math.max(0, Math.min(Math.round(line), this.wrap ? this.lineTotal() - 1 : this.maxTop()))
    const first = this.wrap ? 0 : Math.max(0, Math.round(col))
    if (top === this.topLine && first === this.firstCol && this.topRow === 0 && this.rows.length) return Promise.resolve()
    this.topLine = top
    this.topRow = 0
    this.firstCol = first
    return this.refresh()
  }

  // By rows: with wrapping the back end moves the top across wrapped rows.
  scrollBy(rows: number, cols = 0): Promise<void> {
    if (this.wrap) return rows ? this.refresh(rows) : Promise.resolve()
    return this.scrollTo(this.topLine + rows, this.firstCol + cols)
  }

  // The vertical scrollbar's share: while indexing, by the bytes scanned so that a drag reaches
  // lines the index already knows; afterwards by lines.
  async seekVertical(position: number): Promise<void> {
    const p = Math.min(1, Math.max(0, position))
    await this.scrollTo(p * (this.wrap ? this.lineTotal() - 1 : this.maxTop()))
  }

  seekHorizontal(position: number): Promise<void> {
    if (this.wrap) return Promise.resolve()
    const span = Math.max(0, this.widest - this.visibleCols + 1)
    return this.scrollTo(this.topLine, Math.min(1, Math.max(0, position)) * span)
  }

  setWrap(on: boolean): Promise<void> {
    return this.run(async () => {
      if (on === this.wrap) return
      this.wrap = on
      this.topRow = 0
      this.firstCol = 0
      // The row of every caret depends on the wrapping.
      const pos = await this.position(this.caret.offset)
      if (pos) this.caret = { offset: pos.offset, line: pos.line, col: pos.col, row: pos.row }
      this.goal = null
      await this.reveal()
    })
  }

  // The rows were cut anew (another width): the caret's row follows.
  relayout(): Promise<void> {
    return this.run(async () => {
      const pos = await this.position(this.caret.offset)
      if (pos) this.caret = { offset: pos.offset, line: pos.line, col: pos.col, row: pos.row }
      await this.reveal()
    })
  }

  // The screen row that shows the main caret, or null when it is off screen.
  caretScreenRow(): number | null {
    const { line, row } = this.caret
    for (let i = 0; i < this.visibleRows; i++) {
      const r = this.rowAt(i)
      if (!r) break
      if (r.line === line && r.row === row) return i
    }
    return null
  }

  // Keeps the caret on screen after a motion or an edit.
  async reveal(): Promise<void> {
    if (this.wrap) return this.revealWrapped()
    let top = this.topLine
    let col = this.firstCol
    const { line, col: caretCol } = this.caret
    if (line < top) top = line
    else if (line >= top + this.visibleRows) top = line - this.visibleRows + 1
    if (caretCol < col) col = Math.max(0, caretCol - 8)
    else if (caretCol >= col + this.visibleCols) col = caretCol - this.visibleCols + 8
    if (top !== this.topLine || col !== this.firstCol) {
      this.topLine = Math.max(0, top)
      this.firstCol = Math.max(0, col)
    }
    await this.refresh()
  }

  private async revealWrapped(): Promise<void> {
    await this.refresh()
    if (this.caretScreenRow() !== null) return
    const { line, row } = this.caret
    const above = line < this.topLine || (line === this.topLine && row < this.topRow)
    this.topLine = line
    this.topRow = row
    // Below the window: the caret's row becomes the last one on screen.
    await this.refresh(above ? 0 : -(this.visibleRows - 1))
  }

  private async position(offset: number): Promise<CaretPosition | null> {
    return (await backend.largeMove(this.id, offset, 'stay', this.layout())) as CaretPosition | null
  }

  private setCaret(pos: CaretPosition, extend: boolean): void {
    if (!extend) {
      this.anchor = pos.offset
      this.anchorLine.value = pos.line
    }
    this.caret = { offset: pos.offset, line: pos.line, col: pos.col, row: pos.row }
  }

  // Puts the caret (and the anchor unless extending) at an offset; the other carets go.
  async place(offset: number, extend = false): Promise<void> {
    const pos = await this.position(offset)
    if (!pos) return
    this.others = []
    this.setCaret(pos, extend)
    this.goal = null
    this.last = null
  }

  async select(from: number, to: number): Promise<void> {
    await this.place(from)
    await this.place(to, true)
  }

  // Makes the given selections the view's; the one at `main` (by index) becomes the main one.
  private async adopt(selections: Selection[], main: number): Promise<void> {
    const list = mergeSelections(selections, main)
    const primary = list.selections[list.main]
    const anchorPos = primary.anchor === primary.head ? null : await this.position(primary.anchor)
    const pos = await this.position(primary.head)
    if (!pos) return
    this.setCaret(pos, false)
    if (anchorPos) {
      this.anchor = anchorPos.offset
      this.anchorLine.value = anchorPos.line
    }
    this.goal = primary.goal
    this.others = list.selections.filter((_, i) => i !== list.main)
  }

  // Motions, clicks and edits go through one queue: a key pressed right after another acts on
  // the caret the first one left.
  move(motion: Motion, extend: boolean, rows = 1): Promise<void> {
    return this.run(() => this.moveNow(motion, extend, rows))
  }

  click(offset: number, extend: boolean): Promise<void> {
    return this.run(() => this.place(offset, extend))
  }

  // Alt+click: a caret more at the offset, or, on one of the carets, that caret taken away.
  toggleCaret(offset: number): Promise<void> {
    return this.run(async () => {
      const pos = await this.position(offset)
      if (!pos) return
      const at = pos.offset
      const hit = this.others.findIndex((s) => s.head === at && s.anchor === at)
      if (hit >= 0) {
        this.others.splice(hit, 1)
        return
      }
      if (this.caret.offset === at && this.anchor === at) {
        if (!this.others.length) return
        const next = this.others.pop()!
        await this.adopt([...this.others, next], this.others.length)
        return
      }
      const kept = this.selections()
      await this.adopt([...kept, { anchor: at, head: at, goal: null }], kept.length)
      this.last = null
    })
  }

  // Escape: only the main caret stays, with its selection.
  collapse(): Promise<void> {
    return this.run(async () => {
      this.others = []
    })
  }

  // A caret more on the row above the topmost caret, or below the bottommost one.
  cloneCaret(direction: -1 | 1): Promise<void> {
    return this.run(async () => {
      const all = this.selections()
      const from = direction < 0 ? all[0] : all[all.length - 1]
      const pos = (await backend.largeMove(this.id, from.head, direction < 0 ? 'up' : 'down', {
        rows: 1,
        goal: from.goal,
        ...this.layout(),
      })) as CaretPosition | null
      if (!pos || all.some((s) => s.head === pos.offset)) return
      const goal = from.goal ?? (from.head === this.caret.offset ? this.goalColumn() : null)
      await this.adopt([...all, { anchor: pos.offset, head: pos.offset, goal }], all.length)
      this.last = null
      await this.reveal()
    })
  }

  // The next occurrence of the main selection's text becomes a selection too; with nothing
  // selected, the word at the caret is selected first.
  addNextOccurrence(): Promise<void> {
    return this.run(async () => {
      const { from, to } = this.range()
      if (from === to) {
        const [a, b] = (await backend.largeWordAt(this.id, this.caret.offset)) as [number, number]
        if (a === b) return
        const kept = this.others
        await this.adopt([...kept, { anchor: a, head: b, goal: null }], kept.length)
        await this.reveal()
        return
      }
      const text = (await backend.largeText(this.id, from, to)) as string
      if (!text) return
      const query = { pattern: text, regex: false, caseSensitive: true, wholeWord: false }
      const all = this.selections()
      const after = Math.max(...all.map((s) => Math.max(s.anchor, s.head)))
      const hit = (await backend.largeFind(this.id, query, after, true)) as { offset: number; len: number } | null
      if (!hit || all.some((s) => Math.min(s.anchor, s.head) === hit.offset)) return
      await this.adopt([...all, { anchor: hit.offset, head: hit.offset + hit.len, goal: null }], all.length)
      this.last = null
      await this.reveal()
    })
  }

  // The main selection goes; the most recently added other one takes its place.
  unselectOccurrence(): Promise<void> {
    return this.run(async () => {
      if (!this.others.length) return
      const next = this.others[this.others.length - 1]
      await this.adopt(this.others, this.others.indexOf(next))
      await this.reveal()
    })
  }

  // Every occurrence of the main selection's text (the back end gives at most 10,000).
  selectAllOccurrences(): Promise<void> {
    return this.run(async () => {
      let { from, to } = this.range()
      if (from === to) {
        ;[from, to] = (await backend.largeWordAt(this.id, this.caret.offset)) as [number, number]
        if (from === to) return
      }
      const text = (await backend.largeText(this.id, from, to)) as string
      if (!text) return
      const query = { pattern: text, regex: false, caseSensitive: true, wholeWord: false }
      const hits = (await backend.largeFindAll(this.id, query)) as { offset: number; len: number }[]
      if (!hits.length) return
      const list = hits.map((h) => ({ anchor: h.offset, head: h.offset + h.len, goal: null }))
      const main = Math.max(0, hits.findIndex((h) => h.offset === from))
      await this.adopt(list, main)
      this.last = null
      await this.reveal()
    })
  }

  private async moveNow(motion: Motion, extend: boolean, rows = 1): Promise<void> {
    if (this.others.length) return this.moveAll(motion, extend, rows)
    const { from, to } = this.range()
    // Left and right without Shift collapse a selection to its side first.
    if (!extend && from !== to && (motion === 'left' || motion === 'right')) {
      await this.place(motion === 'left' ? from : to)
      await this.reveal()
      return
    }
    const vertical = motion === 'up' || motion === 'down'
    const goal = vertical ? (this.goal ?? this.goalColumn()) : null
    const pos = (await backend.largeMove(this.id, this.caret.offset, motion, {
      rows,
      goal,
      ...this.layout(),
    })) as CaretPosition | null
    if (!pos) return
    this.setCaret(pos, extend)
    this.goal = goal
    this.last = null
    await this.reveal()
  }

  // The goal column of the main caret: with wrapping, its column within its row.
  private goalColumn(): number {
    const wrap = this.wrapWidth()
    return wrap ? this.caret.col - this.caret.row * wrap : this.caret.col
  }

  // Every caret by the same motion, in one call on one snapshot of the document.
  private async moveAll(motion: Motion, extend: boolean, rows: number): Promise<void> {
    const mainIndex = 0
    // The back end moves the first 10,000 carets of a call; any beyond them stay where they are.
    const list = [{ anchor: this.anchor, head: this.caret.offset, goal: this.goal }, ...this.others]
    const vertical = motion === 'up' || motion === 'down'
    const collapses = !extend && (motion === 'left' || motion === 'right')
    const moved = (await backend.largeMoveMany(
      this.id,
      list.map((s) => s.head),
      motion,
      { rows, goals: list.map((s, i) => (i === mainIndex ? (s.goal ?? this.goalColumn()) : s.goal)), ...this.layout() },
    )) as ({ offset: number; goal: number | null } | null)[]
    const next = list.map((s, i): Selection => {
      if (collapses && s.anchor !== s.head) {
        const side = motion === 'left' ? Math.min(s.anchor, s.head) : Math.max(s.anchor, s.head)
        return { anchor: side, head: side, goal: null }
      }
      const m = moved[i]
      if (!m) return s
      return { anchor: extend ? s.anchor : m.offset, head: m.offset, goal: vertical ? m.goal : null }
    })
    await this.adopt(next, mainIndex)
    this.last = null
    await this.reveal()
  }

  page(direction: -1 | 1, extend = false): Promise<void> {
    return this.run(async () => {
      const rows = Math.max(1, this.visibleRows - 1)
      if (this.wrap) await this.refresh(direction * rows)
      else this.topLine = Math.max(0, Math.min(this.topLine + direction * rows, this.maxTop()))
      await this.moveNow(direction < 0 ? 'up' : 'down', extend, rows)
    })
  }

  selectAll(): Promise<void> {
    return this.run(async () => {
      const end = this.edit.version > 0 ? this.edit.len : this.status.totalBytes
      await this.place(0)
      await this.place(end, true)
    })
  }

  private run<T>(job: () => Promise<T>): Promise<T> {
    const next = this.queue.then(job, job)
    this.queue = next.catch(() => undefined)
    return next
  }

  // Set by the view: a character the file's encoding cannot hold was typed (its detail).
  onUnencodable: ((character: string) => void) | null = null

  private failed(error: unknown): void {
    const record = typeof error === 'object' && error !== null ? (error as { rudi?: unknown; detail?: unknown }) : null
    if (record?.rudi === 'edit.unencodable' && this.onUnencodable) {
      this.onUnencodable(String(record.detail ?? ''))
      return
    }
    showToast(errorText(error), 'error')
  }

  // The length in the document of a text typed: UTF-8 bytes, or one byte a character in the
  // single-byte encodings.
  private storedLength(text: string): number {
    if (this.encoding === 'utf-8') return new TextEncoder().encode(text).length
    return [...text].length
  }

  private async applied(state: EditState, kind: EditKind): Promise<void> {
    this.edit = state
    if (state.change) {
      const pos = await this.position(state.change[1])
      if (pos) this.setCaret(pos, false)
    }
    this.others = []
    this.goal = null
    this.last = kind === 'other' ? null : { kind, caret: this.caret.offset }
    await this.reveal()
  }

  // Replaces every range by its text in one batch (one undo step); afterwards each caret sits
  // after the text put in its place. The ranges are in document order and do not overlap.
  private async applyAt(ranges: { from: number; to: number }[], texts: string[], kind: EditKind): Promise<void> {
    const last = this.last
    const joins =
      !!last &&
      last.kind === kind &&
      this.lastCarets.length === ranges.length &&
      ranges.every((r, i) =>
        continuesEdit({ kind, caret: this.lastCarets[i] }, kind, r.from, r.to, kind !== 'type' || (r.from === r.to && texts[i].length > 0)),
      )
    const ops = ranges
      .map((r, i) => ({ kind: 'replace', start: r.from, end: r.to, text: texts[i] }))
      .filter((op) => op.start !== op.end || op.text)
      .reverse()
    let state: EditState
    try {
      state = (await backend.largeApply(this.id, ops, joins)) as EditState
    } catch (error) {
      this.failed(error)
      return
    }
    this.edit = state
    let shift = 0
    const carets: Selection[] = ranges.map((r, i) => {
      const n = this.storedLength(texts[i])
      const at = r.from + shift + n
      shift += n - (r.to - r.from)
      return { anchor: at, head: at, goal: null }
    })
    const main = Math.max(0, ranges.findIndex((r) => r.from <= this.caret.offset && this.caret.offset <= r.to))
    await this.adopt(carets, main)
    this.last = kind === 'other' ? null : { kind, caret: this.caret.offset }
    this.lastCarets = kind === 'other' ? [] : carets.map((s) => s.head)
    await this.reveal()
  }

  // Replaces the selection by a text (typing, pasting, Enter), at every caret.
  type(text: string, kind: EditKind = 'type'): Promise<void> {
    return this.run(async () => {
      if (this.readonly) return
      if (this.others.length) {
        const ranges = this.ranges()
        return this.applyAt(ranges, ranges.map(() => text), kind)
      }
      const { from, to } = this.range()
      const joins = continuesEdit(this.last, kind, from, to, from === to && text.length > 0)
      try {
        const state = (await backend.largeEdit(this.id, from, to, text, joins)) as EditState
        await this.applied(state, kind)
      } catch (error) {
        this.failed(error)
      }
    })
  }

  newline(): Promise<void> {
    return this.type(this.lineEnding, 'other')
  }

  // Backspace (-1) and Delete (1): the selection, or the character beside the caret.
  remove(direction: -1 | 1, word = false): Promise<void> {
    return this.run(() => this.removeNow(direction, word))
  }

  private async removeNow(direction: -1 | 1, word: boolean): Promise<void> {
    if (this.readonly) return
    if (this.others.length) return this.removeAll(direction, word)
    let { from, to } = this.range()
    const empty = from === to
    if (empty) {
      const motion = direction < 0 ? (word ? 'wordLeft' : 'left') : word ? 'wordRight' : 'right'
      const pos = (await backend.largeMove(this.id, this.caret.offset, motion, this.layout())) as CaretPosition | null
      if (!pos) return
      if (direction < 0) from = pos.offset
      else to = pos.offset
      if (from === to) return
    }
    const kind: EditKind = !empty || word ? 'other' : direction < 0 ? 'back' : 'del'
    const joins = continuesEdit(this.last, kind, from, to, empty)
    try {
      const state = (await backend.largeEdit(this.id, from, to, '', joins)) as EditState
      await this.applied(state, kind)
    } catch (error) {
      this.failed(error)
    }
  }

  private async removeAll(direction: -1 | 1, word: boolean): Promise<void> {
    const selections = this.selections()
    const empties = selections.filter((s) => s.anchor === s.head)
    const motion = direction < 0 ? (word ? 'wordLeft' : 'left') : word ? 'wordRight' : 'right'
    const moved = empties.length
      ? ((await backend.largeMoveMany(this.id, empties.map((s) => s.head), motion, this.layout())) as ({ offset: number } | null)[])
      : []
    const ranges: { from: number; to: number }[] = []
    for (const s of selections) {
      let from = Math.min(s.anchor, s.head)
      let to = Math.max(s.anchor, s.head)
      if (from === to) {
        const m = moved[empties.indexOf(s)]
        if (m) {
          if (direction < 0) from = m.offset
          else to = m.offset
        }
      }
      // Ranges that meet after the motion (two carets side by side) become one.
      const prev = ranges[ranges.length - 1]
      if (prev && from <= prev.to) prev.to = Math.max(prev.to, to)
      else ranges.push({ from, to })
    }
    const kind: EditKind = word || selections.some((s) => s.anchor !== s.head) ? 'other' : direction < 0 ? 'back' : 'del'
    await this.applyAt(ranges, ranges.map(() => ''), kind)
  }

  history(direction: 'undo' | 'redo'): Promise<void> {
    return this.run(async () => {
      if (this.readonly) return
      try {
        const state = (await (direction === 'undo' ? backend.largeUndo(this.id) : backend.largeRedo(this.id))) as EditState
        await this.applied(state, 'other')
        if (!state.change) await this.refresh()
      } catch (error) {
        this.failed(error)
      }
    })
  }

  // Delete, duplicate or move the lines of the selections; the back end answers with where the
  // selections went.
  lineOp(op: 'delete' | 'duplicate' | 'moveUp' | 'moveDown'): Promise<void> {
    return this.run(async () => {
      if (this.readonly) return
      try {
        const mine = this.selections()
        const reply = (await backend.largeLineOp(
          this.id,
          op,
          mine.map((s) => [s.anchor, s.head]),
        )) as {
          state: EditState
          selections: [number, number][]
        } | null
        if (!reply) return
        this.edit = reply.state
        const back = reply.selections.length ? reply.selections : mine.map((s) => [s.anchor, s.head] as [number, number])
        const main = mine.findIndex((s) => s.head === this.caret.offset && s.anchor === this.anchor)
        await this.adopt(
          back.map(([a, b]) => ({ anchor: a, head: b, goal: null })),
          Math.max(0, Math.min(main, back.length - 1)),
        )
        this.last = null
        await this.reveal()
      } catch (error) {
        this.failed(error)
      }
    })
  }

  // In the desktop window the back end puts the selections on the system clipboard itself: a
  // selection of hundreds of megabytes never crosses into the page. A browser tab's clipboard
  // is the browser's, which only the page can write, so there the text comes to the page.
  // True once the text is on the clipboard, so a Cut never deletes text that did not get there.
  // Copy waits in the queue behind the keys pressed before it: Shift+End then Ctrl+C copies what
  // Shift+End selects, though its motion may still be on its way to the back end.
  copy(): Promise<boolean> {
    return this.run(() => this.copyNow())
  }

  private async copyNow(): Promise<boolean> {
    const ranges = this.ranges().filter((r) => r.from !== r.to)
    if (!ranges.length) return false
    try {
      const spans = ranges.map((r) => [r.from, r.to] as [number, number])
      if (!inBrowserTab()) {
        await backend.largeCopy(this.id, spans)
        return true
      }
      const text = String((await backend.largeCopyText(this.id, spans)) ?? '')
      if (await copyText(text)) return true
      showToast(translate('notice.clipboardWriteRefused'), 'error', { timeout: 8000 })
      return false
    } catch (error) {
      this.failed(error)
      return false
    }
  }

  // One job in the queue: a key pressed right after Cut acts on the text the Cut left.
  cut(): Promise<void> {
    return this.run(async () => {
      if (this.readonly) return
      if (await this.copyNow()) await this.removeNow(-1, false)
    })
  }

  // The background search: started when the query changes, polled until done; the first match
  // at or after the selection the search began with is selected as soon as one is found.
  setQuery(query: SearchQuery): Promise<void> {
    this.search.query = { ...query }
    this.search.error = null
    this.search.number = null
    this.search.hits = []
    const seq = ++this.searchSeq
    if (this.searchTimer) clearTimeout(this.searchTimer)
    if (!query.pattern) {
      this.search.status = null
      this.search.current = null
      return backend
        .largeSearchClear(this.id)
        .catch(() => undefined)
        .then(() => this.refresh())
    }
    this.jumpedToFirst = false
    this.searchFrom = this.range().from
    return (async () => {
      try {
        await backend.largeSearchStart(this.id, this.search.query)
      } catch (error) {
        if (seq === this.searchSeq) {
          this.search.status = null
          this.search.error = errorText(error)
        }
        return
      }
      if (seq === this.searchSeq) await this.pollSearch(seq)
    })()
  }

  private async pollSearch(seq: number): Promise<void> {
    if (this.closed || seq !== this.searchSeq) return
    let status: SearchStatus | null
    try {
      status = (await backend.largeSearchStatus(this.id)) as SearchStatus | null
    } catch {
      return
    }
    if (seq !== this.searchSeq) return
    this.search.status = status
    // The first page fills while the search runs; later pages come on request.
    if (status && this.search.hits.length < Math.min(HIT_PAGE, status.stored)) await this.loadHits(seq)
    if (seq !== this.searchSeq) return
    if (status && status.count > 0 && !this.jumpedToFirst) {
      this.jumpedToFirst = true
      await this.findFrom(this.searchFrom, true)
    } else {
      await this.refresh()
    }
    if (status && !status.done) this.searchTimer = setTimeout(() => void this.pollSearch(seq), SEARCH_POLL_MS)
  }

  private async findFrom(from: number, forward: boolean): Promise<boolean> {
    let hit: { offset: number; len: number } | null
    try {
      hit = (await backend.largeFind(this.id, this.search.query, from, forward)) as { offset: number; len: number } | null
    } catch (error) {
      this.search.error = errorText(error)
      return false
    }
    if (!hit) return false
    this.search.current = hit
    await this.select(hit.offset, hit.offset + hit.len)
    await this.reveal()
    void this.numberHit(hit.offset)
    return true
  }

  // The next rows of the hit list, after those already loaded. Scrolling asks again while a page
  // is on its way: the request already sent serves that ask too.
  loadHits(seq = this.searchSeq): Promise<void> {
    const from = this.search.hits.length
    const pending = this.hitsLoad
    if (pending && pending.seq === seq && pending.from === from) return pending.done
    const done = this.fetchHits(seq, from).finally(() => {
      if (this.hitsLoad?.done === done) this.hitsLoad = null
    })
    this.hitsLoad = { seq, from, done }
    return done
  }

  private hitsLoad: { seq: number; from: number; done: Promise<void> } | null = null

  private async fetchHits(seq: number, from: number): Promise<void> {
    let rows: HitRow[]
    try {
    rows = (await backend.largeSearchHits(this.id, from, HIT_PAGE - (from % HIT_PAGE))) as HitRow[]
    } catch (error) {
      if (seq === this.searchSeq) this.search.error = errorText(error)
      return
    }
    // Another query, or another load that got there first.
    if (seq !== this.searchSeq || this.search.hits.length !== from) return
    this.search.hits = [...this.search.hits, ...rows]
  }

  // More stored hits than listed: the list can be extended.
  moreHits(): boolean {
    return (this.search.status?.stored ?? 0) > this.search.hits.length
  }

  // A row of the hit list chosen: its match becomes the selection.
  async goToHit(hit: { offset: number; len: number }): Promise<void> {
    this.search.current = { offset: hit.offset, len: hit.len }
    await this.select(hit.offset, hit.offset + hit.len)
    await this.reveal()
    void this.numberHit(hit.offset)
  }

  // Steps to the next or previous match (wrapping around the document).
  async findNext(forward = true): Promise<boolean> {
    if (!this.search.query.pattern) return false
    const { from, to } = this.range()
    return this.findFrom(forward ? to : from, forward)
  }

  private async numberHit(offset: number): Promise<void> {
    try {
      const n = (await backend.largeSearchIndexAt(this.id, offset)) as number | null
      if (n === null) return
      const rows = (await backend.largeSearchHits(this.id, n, 1)) as { offset: number }[]
      this.search.number = rows[0]?.offset === offset ? n + 1 : null
    } catch {
      this.search.number = null
    }
  }

  async clearSearch(): Promise<void> {
    await this.setQuery({ ...this.search.query, pattern: '' })
  }
}
