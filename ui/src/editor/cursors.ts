// Many selections at once: drawing only what the viewport shows, one change set for typing with
// hundreds of cursors, the commands that add, remove and split cursors, the extend/shrink stack
// and the soft undo that steps back through cursor moves as well as edits.
import {
  EditorSelection,
  EditorState,
  findClusterBreak,
  Prec,
  StateEffect,
  StateField,
  Text,
  type Extension,
  type SelectionRange,
  type Transaction,
} from '@codemirror/state'
import {
  drawSelection,
  EditorView,
  keymap,
  layer,
  RectangleMarker,
  ViewPlugin,
  type Command,
  type LayerMarker,
  type ViewUpdate,
} from '@codemirror/view'
import { isolateHistory, redo, selectParentSyntax, undo } from '@codemirror/commands'
import { closeSearchPanel, searchPanelOpen, selectNextOccurrence, selectSelectionMatches } from '@codemirror/search'
import { sayWhenPastSelectLimit, selectionOccurrences } from './findbar'

export const FAST_PATH_RANGES = 200
export const HISTORY_LIMIT = 200

// ---------------------------------------------------------------------------------------------
// Drawing

// The ranges that touch the viewport, in document order. Ranges are sorted and apart, so their
// ends rise too: the first is found by halving, and the walk stops at the first range that starts
// past the viewport's end (the viewport near the text's end then costs no walk over the ranges
// before it).
export function visibleRanges(ranges: readonly SelectionRange[], from: number, to: number): SelectionRange[] {
  let low = 0
  let high = ranges.length
  while (low < high) {
    const mid = (low + high) >> 1
    if (ranges[mid].to < from) low = mid + 1
    else high = mid
  }
  const out: SelectionRange[] = []
  for (let i = low; i < ranges.length; i++) {
    const range = ranges[i]
    if (range.from > to) break
    out.push(range)
  }
  return out
}

const cursorLayer = layer({
  above: true,
  markers(view) {
    const { main, ranges } = view.state.selection
    const { from, to } = view.viewport
    const markers: LayerMarker[] = []
    for (const range of visibleRanges(ranges, from, to)) {
      const className = range === main ? 'cm-cursor cm-cursor-primary' : 'cm-cursor cm-cursor-secondary'
      const cursor = range.empty ? range : EditorSelection.cursor(range.head, range.assoc)
      markers.push(...RectangleMarker.forRange(view, className, cursor))
    }
    return markers
  },
  update(update) {
    return update.docChanged || update.selectionSet || update.viewportChanged
  },
  mount(dom) {
    // The blink is `cursorBlink`'s: the library's style sheet animates this layer otherwise.
    dom.style.animation = 'none'
  },
  class: 'cm-cursorLayer',
})

// The cursors blink by a timer, shown for the first half of a cycle and hidden for the second,
// and a new selection or the focus coming back starts a cycle shown. The library's endless
// opacity animation had the engine compose a frame at every display refresh for as long as an
// editor had the focus (about a twentieth of a core in a window doing nothing else); the timer
// changes the page twice a cycle, and not at all in an editor without the focus.
export const cursorBlink = ViewPlugin.fromClass(
  class {
    private timer: ReturnType<typeof setInterval> | undefined
    private hidden = false

    constructor(private readonly view: EditorView) {
      this.restart()
    }

    update(update: ViewUpdate): void {
      if (update.focusChanged || update.transactions.some((tr) => tr.selection)) this.restart()
    }

    destroy(): void {
      clearInterval(this.timer)
    }

    private restart(): void {
      clearInterval(this.timer)
      this.timer = undefined
      this.show(true)
      if (this.view.hasFocus) this.timer = setInterval(() => this.show(this.hidden), CURSOR_BLINK_MS / 2)
    }

    private show(visible: boolean): void {
      this.hidden = !visible
      const layer = this.view.scrollDOM.querySelector<HTMLElement>(':scope > .cm-cursorLayer')
      if (layer) layer.style.opacity = visible ? '' : '0'
    }
  },
)

const selectionLayer = layer({
  above: false,
  markers(view) {
    const { from, to } = view.viewport
    const markers: LayerMarker[] = []
    for (const range of visibleRanges(view.state.selection.ranges, from, to))
      if (!range.empty) markers.push(...RectangleMarker.forRange(view, 'cm-selectionBackground', range))
    return markers
  },
  update(update) {
    return update.docChanged || update.selectionSet || update.viewportChanged
  },
  class: 'cm-selectionLayer',
})

export const CURSOR_BLINK_MS = 1000

// The library's selection drawing keeps its configuration, its hiding of the native selection
// and its facet; only its two layers, which walk every range, are replaced.
export function selectionDrawing(): Extension {
  const parts = drawSelection({ cursorBlinkRate: CURSOR_BLINK_MS })
  if (!Array.isArray(parts) || parts.length !== 5) return parts
  return [parts[0], cursorLayer, cursorBlink, selectionLayer, parts[3], parts[4]]
}

// ---------------------------------------------------------------------------------------------
// Focus

// Focus that comes without a press (the Tab key, a script's focus of the content) leaves the
// browser's caret at the content's start. The library puts the state's selection back only when
// the browser tells the change within 200 ms of the focus; a longer task in between (a frame with
// many cursors, a collection of a large heap) made it take that caret as the user's, and every
// cursor became one at the text's start. The state's selection is written to the page during the
// focus event instead, before any such report. A press sets the selection itself and is left alone.
const pressed = new WeakSet<EditorView>()
export const focusKeepsSelection = EditorView.domEventObservers({
  mousedown: (_event, view) => void pressed.add(view),
  touchstart: (_event, view) => void pressed.add(view),
  mouseup: (_event, view) => void pressed.delete(view),
  touchend: (_event, view) => void pressed.delete(view),
  blur: (_event, view) => void pressed.delete(view),
  focus: (_event, view) => {
    if (pressed.has(view)) return
    view.focus()
  },
})

// ---------------------------------------------------------------------------------------------
// The many-cursor fast path

const fastPathApplies = (state: EditorState) => state.selection.ranges.length >= FAST_PATH_RANGES && !state.readOnly

// Every range replaced by `text` in one change set; each cursor after its insertion.
export function typeAtAll(state: EditorState, text: string): Transaction {
  const { ranges, mainIndex } = state.selection
  // One text object shared by every insertion.
  const insert = Text.of(text.split(/\r\n?|\n/))
  const changes = new Array(ranges.length)
  const cursors = new Array<SelectionRange>(ranges.length)
  let shift = 0
  for (let i = 0; i < ranges.length; i++) {
    const { from, to } = ranges[i]
    changes[i] = { from, to, insert }
    cursors[i] = EditorSelection.cursor(from + shift + insert.length)
    shift += insert.length - (to - from)
  }
  // The filters (indentation on input and the like) act per range: the fast path skips them.
  return state.update({
    changes,
    selection: EditorSelection.create(cursors, mainIndex),
    userEvent: 'input.type',
    scrollIntoView: true,
    annotations: isolateHistory.of('before'),
    filter: false,
  })
}

// Backspace or Delete at every range: an empty range takes one character cluster (or the line
// break) before or after it; spans never overlap; each cursor lands where its span began.
export function deleteAtAll(state: EditorState, forward: boolean): Transaction {
  const { doc } = state
  const { ranges, mainIndex } = state.selection
  const changes: { from: number; to: number }[] = []
  const cursors = new Array<SelectionRange>(ranges.length)
  let ended = 0
  let removed = 0
  for (let i = 0; i < ranges.length; i++) {
    let { from, to } = ranges[i]
    if (from === to) {
      const line = doc.lineAt(from)
      if (forward) to = from === line.to ? Math.min(from + 1, doc.length) : line.from + findClusterBreak(line.text, from - line.from, true)
      else from = from === line.from ? Math.max(from - 1, 0) : line.from + findClusterBreak(line.text, from - line.from, false)
    }
    from = Math.max(from, ended)
    to = Math.max(to, from)
    cursors[i] = EditorSelection.cursor(from - removed)
    if (to > from) {
      changes.push({ from, to })
      removed += to - from
      ended = to
    }
  }
  return state.update({
    changes,
    selection: EditorSelection.create(cursors, mainIndex),
    userEvent: forward ? 'delete.forward' : 'delete.backward',
    scrollIntoView: true,
    annotations: isolateHistory.of('before'),
    filter: false,
  })
}

function fastDelete(forward: boolean): Command {
  return (view) => {
    if (!fastPathApplies(view.state)) return false
    view.dispatch(deleteAtAll(view.state, forward))
    return true
  }
}

export const manyCursorFastPath: Extension = [
  Prec.highest(
    EditorView.inputHandler.of((view, _from, _to, text) => {
      if (!fastPathApplies(view.state)) return false
      view.dispatch(typeAtAll(view.state, text))
      return true
    }),
  ),
  Prec.highest(
    keymap.of([
      { key: 'Backspace', run: fastDelete(false) },
      { key: 'Delete', run: fastDelete(true) },
    ]),
  ),
]

// ---------------------------------------------------------------------------------------------
// Cursor commands

// The library keeps the first range as the main one; here the occurrence just taken becomes the
// main range, so that unselecting the main range gives back the last one taken.
export const addNextOccurrence: Command = (view) =>
  selectNextOccurrence({
    state: view.state,
    dispatch: (tr) => {
      const before = tr.startState.selection.ranges
      const after = tr.selection
      const added = after && after.ranges.length > before.length ? after.ranges.findIndex((r) => !before.some((b) => b.eq(r))) : -1
      if (added < 0) view.dispatch(tr)
      else view.dispatch({ selection: EditorSelection.create(after!.ranges, added), effects: tr.effects })
    },
  })

export const unselectOccurrence: Command = (view) => {
  const { ranges, mainIndex } = view.state.selection
  if (ranges.length < 2) return false
  const rest = ranges.filter((_, i) => i !== mainIndex)
  view.dispatch({ selection: EditorSelection.create(rest, rest.length - 1), scrollIntoView: true })
  return true
}

export const selectAllOccurrences: Command = (view) => {
  let acted = false
  if (view.state.selection.main.empty) acted = selectNextOccurrence(view)
  if (selectSelectionMatches(view)) return true
  return sayWhenPastSelectLimit(selectionOccurrences(view.state)) || acted
}

export function splitIntoLines(state: EditorState): EditorSelection | null {
  const { doc } = state
  const out: SelectionRange[] = []
  let lastNew: SelectionRange | null = null
  for (const range of state.selection.ranges) {
    if (range.empty) {
      out.push(range)
      continue
    }
    const first = doc.lineAt(range.from).number
    const last = doc.lineAt(range.to).number
    for (let n = first; n <= last; n++) {
      const line = doc.line(n)
      if (n === last) {
        if (n !== first && range.to === line.from) break
        out.push((lastNew = EditorSelection.cursor(range.to)))
      } else out.push((lastNew = EditorSelection.cursor(line.to)))
    }
  }
  if (!lastNew) return null
  const main = lastNew
  // Creating the selection keeps document order; the last new cursor is the main one.
  const selection = EditorSelection.create(out)
  return EditorSelection.create(selection.ranges, Math.max(0, selection.ranges.findIndex((r) => r.eq(main))))
}

export const splitSelectionIntoLines: Command = (view) => {
  const selection = splitIntoLines(view.state)
  if (!selection) return false
  view.dispatch({ selection, scrollIntoView: true })
  return true
}

function cloneCaret(up: boolean): Command {
  return (view) => {
    const { state } = view
    const { ranges } = state.selection
    const origin = ranges.reduce((best, r) => (up ? (r.head < best.head ? r : best) : r.head > best.head ? r : best))
    const line = state.doc.lineAt(origin.head)
    const target = line.number + (up ? -1 : 1)
    if (target < 1 || target > state.doc.lines) return false
    const next = state.doc.line(target)
    const cursor = EditorSelection.cursor(next.from + Math.min(origin.head - line.from, next.length))
    view.dispatch({ selection: state.selection.addRange(cursor, true), scrollIntoView: true })
    return true
  }
}
export const cloneCaretAbove = cloneCaret(true)
export const cloneCaretBelow = cloneCaret(false)

export const escapeEditor: Command = (view) => {
  if (searchPanelOpen(view.state)) return closeSearchPanel(view)
  const { ranges, main } = view.state.selection
  if (ranges.length < 2 && main.empty) return false
  view.dispatch({ selection: EditorSelection.cursor(main.head), scrollIntoView: true })
  return true
}

// ---------------------------------------------------------------------------------------------
// Extend and shrink

const pushSelection = StateEffect.define<EditorSelection>()
const popSelection = StateEffect.define<null>()

export const selectionStack = StateField.define<readonly EditorSelection[]>({
  create: () => [],
  update(stack, tr) {
    for (const effect of tr.effects) {
      if (effect.is(pushSelection)) return [...stack, effect.value]
      if (effect.is(popSelection)) return stack.slice(0, -1)
    }
    return tr.selection ? [] : stack
  },
})

export const extendSelection: Command = (view) => {
  const { state } = view
  const before = state.selection
  let selection: EditorSelection | null = null
  const word = before.main.empty ? state.wordAt(before.main.head) : null
  if (word) selection = EditorSelection.create([word])
  else
    selectParentSyntax({
      state,
      dispatch: (tr: Transaction) => {
        selection = tr.selection ?? null
      },
    })
  if (!selection) return false
  view.dispatch({ selection, effects: pushSelection.of(before), scrollIntoView: true })
  return true
}

export const shrinkSelection: Command = (view) => {
  const stack = view.state.field(selectionStack, false)
  if (!stack?.length) return false
  view.dispatch({ selection: stack[stack.length - 1], effects: popSelection.of(null), scrollIntoView: true })
  return true
}

// ---------------------------------------------------------------------------------------------
// Soft undo

interface HistoryEntry {
  sel: EditorSelection
  edit: boolean
}
interface SelectionHistory {
  back: readonly HistoryEntry[]
  forward: readonly HistoryEntry[]
}

const setHistory = StateEffect.define<SelectionHistory>()
const capped = (list: readonly HistoryEntry[]) => (list.length > HISTORY_LIMIT ? list.slice(list.length - HISTORY_LIMIT) : list)

export const selectionHistory = StateField.define<SelectionHistory>({
  create: () => ({ back: [], forward: [] }),
  update(history, tr) {
    for (const effect of tr.effects) if (effect.is(setHistory)) return effect.value
    if (tr.docChanged) return { back: capped([...history.back, { sel: tr.startState.selection, edit: true }]), forward: [] }
    if (tr.selection && !tr.selection.eq(tr.startState.selection))
      return { back: capped([...history.back, { sel: tr.startState.selection, edit: false }]), forward: [] }
    return history
  },
})

function clampSelection(selection: EditorSelection, length: number): EditorSelection {
  const clamp = (pos: number) => Math.min(pos, length)
  return EditorSelection.create(
    selection.ranges.map((r) => EditorSelection.range(clamp(r.anchor), clamp(r.head))),
    selection.mainIndex,
  )
}

function softStep(backward: boolean): Command {
  return (view) => {
    const history = view.state.field(selectionHistory, false)
    if (!history) return false
    const from = backward ? history.back : history.forward
    const entry = from[from.length - 1]
    if (!entry) return false
    const current = view.state.selection
    if (entry.edit) (backward ? undo : redo)(view)
    else view.dispatch({ selection: clampSelection(entry.sel, view.state.doc.length), scrollIntoView: true })
    const rest = from.slice(0, -1)
    const other = capped([...(backward ? history.forward : history.back), { sel: current, edit: entry.edit }])
    view.dispatch({ effects: setHistory.of(backward ? { back: rest, forward: other } : { back: other, forward: rest }) })
    return true
  }
}
export const softUndo = softStep(true)
export const softRedo = softStep(false)
