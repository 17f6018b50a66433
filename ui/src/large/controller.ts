// What one large-file view knows and does, apart from drawing: the rows on screen, the scroll
// position, the selection as byte offsets, edits with their undo grouping, the search and the
// state it publishes on its tab. Every change of the text and every caret motion is asked of the
// back end; the view only keeps offsets and the rows it was last given.

import { reactive } from 'vue'
import { backend } from '../backend'
import { errorText } from '../i18n'
import { showToast } from '../dialogs/toasts'
import { continuesEdit, type DocStatus, type EditKind, type LastEdit, type Viewport, type ViewportRow } from './rows'

export interface LargeViewState {
  status: { complete: boolean; scannedBytes: number; totalBytes: number; knownLines: number; lineCount: number | null }
  caret: { line: number; col: number }
  cursors: number
  selected: number
  selectedLines: number
  saving: boolean
  lastViewportMs: number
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

const STATUS_POLL_MS = 250
const SEARCH_POLL_MS = 150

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
    cursors: 1,
    selected: to - from,
    selectedLines: to > from ? Math.abs(c.anchorLine.value - c.caret.line) + 1 : 0,
    saving: c.edit.saving,
    lastViewportMs: c.lastViewportMs,
  }
}

export class LargeController {
  readonly id: number | string
  readonly readonly: boolean
  readonly lineEnding: string
  tabWidth = 4
  // The window: the top line, the first column, and how many rows and columns fit.
  topLine = 0
  firstCol = 0
  visibleRows = 30
  visibleCols = 120
  rows: ViewportRow[] = []
  top = 0
  status: DocStatus = { totalBytes: 0, scannedBytes: 0, knownLines: 1, lineCount: null, complete: false }
  lastViewportMs = 0
  widest = 0
  // The selection: anchor and head as byte offsets; the caret is the head.
  anchor = 0
  caret = { offset: 0, line: 0, col: 0 }
  anchorLine = { value: 0 }
  goal: number | null = null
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
  }
  private last: LastEdit | null = null
  private viewportSeq = 0
  private statusTimer: ReturnType<typeof setTimeout> | null = null
  private searchTimer: ReturnType<typeof setTimeout> | null = null
  private searchSeq = 0
  private jumpedToFirst = false
  private searchFrom = 0
  private closed = false
  // Edits go one after another, so that every one is computed on the text the one before left.
  private queue: Promise<unknown> = Promise.resolve()

  constructor(info: { id: number | string; lineEnding?: unknown }, readonly_ = false) {
    this.id = info.id
    this.readonly = readonly_
    this.lineEnding = info.lineEnding === 'crlf' ? '\r\n' : '\n'
  }

  static create(info: { id: number | string; lineEnding?: unknown }, readonly_ = false): LargeController {
    return reactive(new LargeController(info, readonly_)) as LargeController
  }

  range(): { from: number; to: number } {
    return { from: Math.min(this.anchor, this.caret.offset), to: Math.max(this.anchor, this.caret.offset) }
  }

  lineTotal(): number {
    return Math.max(1, this.status.lineCount ?? this.status.knownLines)
  }

  maxTop(): number {
    return Math.max(0, this.lineTotal() - this.visibleRows + 1)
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

  async refresh(): Promise<void> {
    const seq = ++this.viewportSeq
    const began = performance.now()
    const req = {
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
    this.rows = reply.lines
    this.top = reply.top
    this.status = reply.status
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
    const top = Math.max(0, Math.min(Math.round(line), this.maxTop()))
    const first = Math.max(0, Math.round(col))
    if (top === this.topLine && first === this.firstCol && this.rows.length) return Promise.resolve()
    this.topLine = top
    this.firstCol = first
    return this.refresh()
  }

  scrollBy(lines: number, cols = 0): Promise<void> {
    return this.scrollTo(this.topLine + lines, this.firstCol + cols)
  }

  // The vertical scrollbar's share: while indexing, by the bytes scanned so that a drag reaches
  // lines the index already knows; afterwards by lines.
  async seekVertical(position: number): Promise<void> {
    const p = Math.min(1, Math.max(0, position))
    await this.scrollTo(p * this.maxTop())
  }

  seekHorizontal(position: number): Promise<void> {
    const span = Math.max(0, this.widest - this.visibleCols + 1)
    return this.scrollTo(this.topLine, Math.min(1, Math.max(0, position)) * span)
  }

  // Keeps the caret on screen after a motion or an edit.
  async reveal(): Promise<void> {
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

  private async position(offset: number): Promise<CaretPosition | null> {
    return (await backend.largeMove(this.id, offset, 'stay', { tabWidth: this.tabWidth, wrap: null })) as CaretPosition | null
  }

  private setCaret(pos: CaretPosition, extend: boolean): void {
    if (!extend) {
      this.anchor = pos.offset
      this.anchorLine.value = pos.line
    }
    this.caret = { offset: pos.offset, line: pos.line, col: pos.col }
  }

  // Puts the caret (and the anchor unless extending) at an offset.
  async place(offset: number, extend = false): Promise<void> {
    const pos = await this.position(offset)
    if (!pos) return
    this.setCaret(pos, extend)
    this.goal = null
    this.last = null
  }

  async select(from: number, to: number): Promise<void> {
    await this.place(from)
    await this.place(to, true)
  }

  // Motions, clicks and edits go through one queue: a key pressed right after another acts on
  // the caret the first one left.
  move(motion: Motion, extend: boolean, rows = 1): Promise<void> {
    return this.run(() => this.moveNow(motion, extend, rows))
  }

  click(offset: number, extend: boolean): Promise<void> {
    return this.run(() => this.place(offset, extend))
  }

  private async moveNow(motion: Motion, extend: boolean, rows = 1): Promise<void> {
    const { from, to } = this.range()
    // Left and right without Shift collapse a selection to its side first.
    if (!extend && from !== to && (motion === 'left' || motion === 'right')) {
      await this.place(motion === 'left' ? from : to)
      await this.reveal()
      return
    }
    const vertical = motion === 'up' || motion === 'down'
    const pos = (await backend.largeMove(this.id, this.caret.offset, motion, {
      rows,
      goal: vertical ? (this.goal ?? this.caret.col) : null,
      tabWidth: this.tabWidth,
      wrap: null,
    })) as CaretPosition | null
    if (!pos) return
    const goal = vertical ? (this.goal ?? this.caret.col) : null
    this.setCaret(pos, extend)
    this.goal = goal
    this.last = null
    await this.reveal()
  }

  page(direction: -1 | 1, extend = false): Promise<void> {
    return this.run(async () => {
      const rows = Math.max(1, this.visibleRows - 1)
      this.topLine = Math.max(0, Math.min(this.topLine + direction * rows, this.maxTop()))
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

  private failed(error: unknown): void {
    showToast(errorText(error), 'error')
  }

  private async applied(state: EditState, kind: EditKind): Promise<void> {
    this.edit = state
    if (state.change) {
      const pos = await this.position(state.change[1])
      if (pos) this.setCaret(pos, false)
    }
    this.goal = null
    this.last = kind === 'other' ? null : { kind, caret: this.caret.offset }
    await this.reveal()
  }

  // Replaces the selection by a text (typing, pasting, Enter).
  type(text: string, kind: EditKind = 'type'): Promise<void> {
    return this.run(async () => {
      if (this.readonly) return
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
    return this.run(async () => {
      if (this.readonly) return
      let { from, to } = this.range()
      const empty = from === to
      if (empty) {
        const motion = direction < 0 ? (word ? 'wordLeft' : 'left') : word ? 'wordRight' : 'right'
        const pos = (await backend.largeMove(this.id, this.caret.offset, motion, {
          tabWidth: this.tabWidth,
          wrap: null,
        })) as CaretPosition | null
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
    })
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

  // Delete, duplicate or move the lines of the selection; the back end answers with where the
  // selection went.
  lineOp(op: 'delete' | 'duplicate' | 'moveUp' | 'moveDown'): Promise<void> {
    return this.run(async () => {
      if (this.readonly) return
      try {
        const reply = (await backend.largeLineOp(this.id, op, [[this.anchor, this.caret.offset]])) as {
          state: EditState
          selections: [number, number][]
        } | null
        if (!reply) return
        this.edit = reply.state
        const [a, b] = reply.selections[0] ?? [this.anchor, this.caret.offset]
        await this.select(a, b)
        await this.reveal()
      } catch (error) {
        this.failed(error)
      }
    })
  }

  // The back end puts the selection on the system clipboard itself: a selection of hundreds of
  // megabytes never crosses into the page.
  async copy(): Promise<boolean> {
    const { from, to } = this.range()
    if (from === to) return false
    try {
      await backend.largeCopy(this.id, [[from, to]])
      return true
    } catch (error) {
      this.failed(error)
      return false
    }
  }

  async cut(): Promise<void> {
    if (this.readonly) return
    if (await this.copy()) await this.remove(-1)
  }

  // The background search: started when the query changes, polled until done; the first match
  // at or after the selection the search began with is selected as soon as one is found.
  setQuery(query: SearchQuery): Promise<void> {
    this.search.query = { ...query }
    this.search.error = null
    this.search.number = null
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
