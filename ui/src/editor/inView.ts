// The active-line backgrounds of the text and the gutters and the matching-bracket marks for the
// cursors in view only: the library's versions walk every range at each change, which with
// thousands of cursors costs more than the edit itself, and marks outside the viewport are never
// drawn anyway.
import { RangeSet, StateEffect, StateField, type Range } from '@codemirror/state'
import { matchBrackets, type MatchResult } from '@codemirror/language'
import {
  Decoration,
  EditorView,
  GutterMarker,
  gutterLineClass,
  ViewPlugin,
  type DecorationSet,
  type ViewUpdate,
} from '@codemirror/view'
import { visibleRanges } from './cursors'

const lineDeco = Decoration.line({ class: 'cm-activeLine' })

export const activeLineInView = ViewPlugin.fromClass(
  class {
    decorations: DecorationSet
    constructor(view: EditorView) {
      this.decorations = this.build(view)
    }
    update(update: ViewUpdate): void {
      if (update.docChanged || update.selectionSet || update.viewportChanged) this.decorations = this.build(update.view)
    }
    build(view: EditorView): DecorationSet {
      const { from, to } = view.viewport
      const deco: Range<Decoration>[] = []
      let last = -1
      for (const range of visibleRanges(view.state.selection.ranges, from, to)) {
        const line = view.lineBlockAt(range.head)
        if (line.from > last) {
          deco.push(lineDeco.range(line.from))
          last = line.from
        }
      }
      return Decoration.set(deco)
    }
  },
  { decorations: (v) => v.decorations },
)

const matching = Decoration.mark({ class: 'cm-matchingBracket' })
const nonmatching = Decoration.mark({ class: 'cm-nonmatchingBracket' })

function bracketMarks(view: EditorView): DecorationSet {
  const { state } = view
  const { from, to } = view.viewport
  const marks: Range<Decoration>[] = []
  for (const range of visibleRanges(state.selection.ranges, from, to)) {
    if (!range.empty) continue
    const head = range.head
    const match: MatchResult | null =
      matchBrackets(state, head, -1) ||
      (head > 0 && matchBrackets(state, head - 1, 1)) ||
      matchBrackets(state, head, 1) ||
      (head < state.doc.length && matchBrackets(state, head + 1, -1)) ||
      null
    if (!match) continue
    const mark = match.matched ? matching : nonmatching
    marks.push(mark.range(match.start.from, match.start.to))
    if (match.end) marks.push(mark.range(match.end.from, match.end.to))
  }
  return Decoration.set(marks, true)
}

// The theme colours a match ("cm-matchingBracket"); an unmatched bracket takes the danger colour.
export const bracketMatchingInView = [
  ViewPlugin.fromClass(
    class {
      decorations: DecorationSet
      constructor(view: EditorView) {
        this.decorations = bracketMarks(view)
      }
      update(update: ViewUpdate): void {
        if (update.docChanged || update.selectionSet || update.viewportChanged) this.decorations = bracketMarks(update.view)
      }
    },
    { decorations: (v) => v.decorations },
  ),
  EditorView.baseTheme({
    '&.cm-focused .cm-nonmatchingBracket': { backgroundColor: 'color-mix(in srgb, var(--ui-danger) 27%, transparent)' },
  }),
]

// ---------------------------------------------------------------------------------------------
// The gutters' active lines

// The gutter classes come from the state, which knows no viewport: it keeps a stretch of the
// text around the viewport instead, mapped through edits, and the view moves it whenever the
// viewport comes near its edge. Only the cursors inside it are looked up.
export const GUTTER_WINDOW_CHARS = 100_000

interface Stretch {
  from: number
  to: number
}
const setGutterWindow = StateEffect.define<Stretch>()

const stretchAround = (from: number, to: number, length: number): Stretch => ({
  from: Math.max(0, from - GUTTER_WINDOW_CHARS),
  to: Math.min(length, to + GUTTER_WINDOW_CHARS),
})

const gutterWindow = StateField.define<Stretch>({
  create: (state) => stretchAround(state.selection.main.head, state.selection.main.head, state.doc.length),
  update(stretch, tr) {
    for (const effect of tr.effects) if (effect.is(setGutterWindow)) return effect.value
    return tr.docChanged ? { from: tr.changes.mapPos(stretch.from, -1), to: tr.changes.mapPos(stretch.to, 1) } : stretch
  },
})

const activeGutterMarker = new (class extends GutterMarker {
  elementClass = 'cm-activeLineGutter'
})()

const activeGutterLines = gutterLineClass.compute(['selection', gutterWindow], (state) => {
  const { from, to } = state.field(gutterWindow)
  const marks: Range<GutterMarker>[] = []
  let last = -1
  for (const range of visibleRanges(state.selection.ranges, from, to)) {
    const start = state.doc.lineAt(range.head).from
    if (start > last) marks.push(activeGutterMarker.range((last = start)))
  }
  return RangeSet.of(marks)
})

// Within a quarter of the stretch from its edge, the viewport has it moved.
function windowFollows(view: EditorView): void {
  const { from, to } = view.state.field(gutterWindow)
  const { viewport } = view
  const room = GUTTER_WINDOW_CHARS / 4
  const startOk = from === 0 || viewport.from - from >= room
  const endOk = to === view.state.doc.length || to - viewport.to >= room
  if (startOk && endOk) return
  // Plugins may not dispatch while the view updates; the microtask still runs before the frame.
  queueMicrotask(() => {
    if (view.state.field(gutterWindow, false) === undefined) return
    view.dispatch({ effects: setGutterWindow.of(stretchAround(view.viewport.from, view.viewport.to, view.state.doc.length)) })
  })
}

export const activeLineGutterInView = [
  gutterWindow,
  activeGutterLines,
  ViewPlugin.fromClass(
    class {
      constructor(view: EditorView) {
        windowFollows(view)
      }
      update(update: ViewUpdate): void {
        if (update.viewportChanged || update.docChanged) windowFollows(update.view)
      }
    },
  ),
]
