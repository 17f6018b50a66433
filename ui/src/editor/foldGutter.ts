// The fold gutter, with the library's markers and clicks. Its markers ask the syntax tree about
// every line in view, and the library's gutter asks again at every edit, before the key's frame:
// here an edit only moves the markers with the text, and the lines are asked once that frame is
// drawn (a burst of keys asks once). Scrolling, folding and a new language still ask at once.
import { RangeSet, RangeSetBuilder, StateEffect, type EditorState } from '@codemirror/state'
import { codeFolding, foldable, foldedRanges, foldEffect, language, syntaxTree, unfoldEffect } from '@codemirror/language'
import { EditorView, gutter, GutterMarker, ViewPlugin, type ViewUpdate } from '@codemirror/view'

class FoldMarker extends GutterMarker {
  constructor(
    readonly open: boolean,
    readonly render: (open: boolean) => HTMLElement,
  ) {
    super()
  }
  eq(other: FoldMarker): boolean {
    return this.open === other.open && this.render === other.render
  }
  toDOM(): Node {
    return this.render(this.open)
  }
}

// The folded range that starts on a line, the first when several do.
function foldedOn(state: EditorState, from: number, to: number): { from: number; to: number } | null {
  let found: { from: number; to: number } | null = null
  foldedRanges(state).between(from, to, (start, end) => {
    if (!found || found.from > start) found = { from: start, to: end }
  })
  return found
}

const markersStale = StateEffect.define<null>()

// After the frame that shows the edit.
function afterFrame(fn: () => void): void {
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => setTimeout(fn, 0))
  else setTimeout(fn, 0)
}

export function foldGutter(markerDOM: (open: boolean) => HTMLElement) {
  const canFold = new FoldMarker(true, markerDOM)
  const canUnfold = new FoldMarker(false, markerDOM)

  const markers = ViewPlugin.fromClass(
    class {
      markers: RangeSet<GutterMarker>
      asked = false
      gone = false

      constructor(readonly view: EditorView) {
        this.markers = this.build(view)
      }

      update(update: ViewUpdate): void {
        const stale = update.transactions.some((tr) => tr.effects.some((effect) => effect.is(markersStale)))
        if (update.docChanged && !stale) {
          this.markers = this.markers.map(update.changes)
          this.ask()
          return
        }
        if (
          stale ||
          update.viewportChanged ||
          update.startState.facet(language) !== update.state.facet(language) ||
          foldedRanges(update.startState) !== foldedRanges(update.state) ||
          syntaxTree(update.startState) !== syntaxTree(update.state)
        )
          this.markers = this.build(update.view)
      }

      ask(): void {
        if (this.asked) return
        this.asked = true
        afterFrame(() => {
          this.asked = false
          if (this.gone) return
          // Most keys fold nothing new: the moved markers are then already right, and the view
          // need not update again to be told so.
          if (RangeSet.eq([this.markers], [this.build(this.view)])) return
          this.view.dispatch({ effects: markersStale.of(null) })
        })
      }

      build(view: EditorView): RangeSet<GutterMarker> {
        const builder = new RangeSetBuilder<GutterMarker>()
        for (const line of view.viewportLineBlocks) {
          const mark = foldedOn(view.state, line.from, line.to) ? canUnfold : foldable(view.state, line.from, line.to) ? canFold : null
          if (mark) builder.add(line.from, line.from, mark)
        }
        return builder.finish()
      }

      destroy(): void {
        this.gone = true
      }
    },
  )

  return [
    markers,
    gutter({
      class: 'cm-foldGutter',
      markers: (view) => view.plugin(markers)?.markers ?? RangeSet.empty,
      initialSpacer: () => new FoldMarker(false, markerDOM),
      domEventHandlers: {
        click: (view, line) => {
          const folded = foldedOn(view.state, line.from, line.to)
          if (folded) {
            view.dispatch({ effects: unfoldEffect.of(folded) })
            return true
          }
          const range = foldable(view.state, line.from, line.to)
          if (range) {
            view.dispatch({ effects: foldEffect.of(range) })
            return true
          }
          return false
        },
      },
    }),
    codeFolding(),
  ]
}
