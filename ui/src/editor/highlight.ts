// The syntax highlighter of our editors: the library's own, but for one step. While the parse has
// not reached the end of the view, the library keeps the marks it had and moves them with each
// edit, one mark at a time through the whole edit: with thousands of cursors that was half the
// time of a key. Here they move in one walk (mapRanges), to the same places. And it marks less: a
// token that looks as the plain text does gets no mark, and touching tokens of one class share one.
// Every mark is an element that the page styles, lays out, paints and hit-tests again on each key;
// in code, brackets, operators and variables are most of them.
import { HighlightStyle, syntaxHighlighting, syntaxTree } from '@codemirror/language'
import { Prec, RangeSetBuilder, type EditorState, type Extension } from '@codemirror/state'
import { Decoration, EditorView, ViewPlugin, type DecorationSet, type ViewUpdate } from '@codemirror/view'
import { highlightTree } from '@lezer/highlight'
import { mapRanges } from './mapping'

// The library's highlighter, the one part that every set of syntaxHighlighting shares.
const libraryHighlighter = (syntaxHighlighting(HighlightStyle.define([])) as Extension[])[0]

function highlighterOf(style: HighlightStyle, themeType: 'dark' | 'light' | undefined, plain: ReadonlySet<string>) {
  // As the library gives the style: a style for dark or light themes only under such a theme.
  const active = (state: EditorState) =>
    !themeType || state.facet(EditorView.darkTheme) === (themeType === 'dark') ? style : null

  return Prec.high(
    ViewPlugin.fromClass(
      class {
        decorations: DecorationSet
        decoratedTo: number
        tree: ReturnType<typeof syntaxTree>
        markCache: Record<string, Decoration> = Object.create(null)

        constructor(view: EditorView) {
          this.tree = syntaxTree(view.state)
          this.decorations = this.build(view, active(view.state))
          this.decoratedTo = view.viewport.to
        }

        update(update: ViewUpdate): void {
          const tree = syntaxTree(update.state)
          const highlighter = active(update.state)
          const styleChange = highlighter !== active(update.startState)
          const { viewport } = update.view
          const decoratedToMapped = update.changes.mapPos(this.decoratedTo, 1)
          if (tree.length < viewport.to && !styleChange && tree.type === this.tree.type && decoratedToMapped >= viewport.to) {
            this.decorations = mapRanges(this.decorations, update.changes)
            this.decoratedTo = decoratedToMapped
          } else if (tree !== this.tree || update.viewportChanged || styleChange) {
            this.tree = tree
            this.decorations = this.build(update.view, highlighter)
            this.decoratedTo = viewport.to
          }
        }

        build(view: EditorView, highlighter: HighlightStyle | null): DecorationSet {
          if (!highlighter || !this.tree.length) return Decoration.none
          const builder = new RangeSetBuilder<Decoration>()
          let from = 0
          let to = -1
          let marked = ''
          const flush = () => {
            if (marked) builder.add(from, to, this.markCache[marked] || (this.markCache[marked] = Decoration.mark({ class: marked })))
          }
          for (const range of view.visibleRanges)
            highlightTree(this.tree, highlighter, (start, end, style) => {
              if (plain.has(style)) return
              if (style === marked && start === to) {
                to = end
                return
              }
              flush()
              from = start
              to = end
              marked = style
            }, range.from, range.to)
          flush()
          return builder.finish()
        }
      },
      { decorations: (plugin) => plugin.decorations },
    ),
  )
}

// The style's highlighting with the library's parts (its rules and the facet that other code asks
// about the style, such as the comparison's deleted lines) and this highlighter in place of its own.
// `themeType` is the one the style was defined with; `plain` holds the style's classes that look as
// the plain text does, which the style's maker works out once with the style.
// Made once per style, so that setting the same theme again keeps the highlighter and its marks.
const made = new WeakMap<HighlightStyle, Extension>()

export function editorHighlighting(style: HighlightStyle, themeType: 'dark' | 'light' | undefined, plain: ReadonlySet<string>): Extension {
  let extension = made.get(style)
  if (!extension) {
    const parts = syntaxHighlighting(style)
    extension = Array.isArray(parts) && parts[0] === libraryHighlighter ? [highlighterOf(style, themeType, plain), ...parts.slice(1)] : parts
    made.set(style, extension)
  }
  return extension
}
