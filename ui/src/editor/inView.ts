// The active-line background and the matching-bracket marks for the cursors in view only: the
// library's versions walk every range at each change, which with thousands of cursors costs more
// than the edit itself, and marks outside the viewport are never drawn anyway.
import type { Range } from '@codemirror/state'
import { matchBrackets, type MatchResult } from '@codemirror/language'
import { Decoration, EditorView, ViewPlugin, type DecorationSet, type ViewUpdate } from '@codemirror/view'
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
