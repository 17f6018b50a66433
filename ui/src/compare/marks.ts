// The change markers inside a compared editor: line colours, changed words, gutter bars, copy
// arrows and the spacers that keep both sides' blocks level. One state field per editor holds
// them; a comparison sends it the blocks of its side.
import { RangeSet, StateEffect, StateField, type EditorState, type Extension, type Range, type Text } from '@codemirror/state'
import { Decoration, EditorView, GutterMarker, ViewPlugin, WidgetType, gutter, type DecorationSet, type ViewUpdate } from '@codemirror/view'
import { blockKind, isHeavy, sideOf, type ChangeBlock, type Side } from './diff'

export interface SideMarks {
  side: Side
  blocks: readonly ChangeBlock[]
  // Changed-word ranges per 1-based line of this side, in the line's own offsets.
  words: ReadonlyMap<number, [number, number][]>
  current: number
  // Whether copy arrows are drawn (the other side can take this side's blocks).
  copy: boolean
  // Whether spacers keep the blocks level with the other side's (default yes).
  spacers?: boolean
}

interface MarkState {
  marks: SideMarks | null
  decorations: DecorationSet
  bars: RangeSet<GutterMarker>
  arrows: RangeSet<GutterMarker>
}

export const setMarks = StateEffect.define<SideMarks | null>()

class Spacer extends WidgetType {
  constructor(readonly lines: number) {
    super()
  }
  eq(other: Spacer): boolean {
    return other.lines === this.lines
  }
  toDOM(view: EditorView): HTMLElement {
    const el = document.createElement('div')
    el.className = 'cm-diff-spacer'
    el.style.height = `${this.lines * view.defaultLineHeight}px`
    return el
  }
  get estimatedHeight(): number {
    return this.lines * 20
  }
}

class Bar extends GutterMarker {
  constructor(readonly kind: 'only' | 'changed') {
    super()
  }
  eq(other: Bar): boolean {
    return other.kind === this.kind
  }
  toDOM(): Node {
    const el = document.createElement('span')
    el.className = `cm-diff-bar cm-diff-bar--${this.kind}`
    return el
  }
}

class Arrow extends GutterMarker {
  constructor(
    readonly side: Side,
    readonly block: number,
  ) {
    super()
  }
  eq(other: Arrow): boolean {
    return other.side === this.side && other.block === this.block
  }
  toDOM(): Node {
    const el = document.createElement('span')
    el.className = 'cm-diff-copy'
    el.dataset.block = String(this.block)
    el.textContent = this.side === 'a' ? '→' : '←'
    return el
  }
}

const wordMark = Decoration.mark({ class: 'cm-diff-word' })

function build(doc: Text, marks: SideMarks | null): Omit<MarkState, 'marks'> {
  if (!marks) return { decorations: Decoration.none, bars: RangeSet.empty, arrows: RangeSet.empty }
  const ranges: Range<Decoration>[] = []
  const bars: Range<GutterMarker>[] = []
  const arrows: Range<GutterMarker>[] = []
  marks.blocks.forEach((block, index) => {
    const { start, count, other } = sideOf(block, marks.side)
    const only = other === 0
    const lines = Math.max(0, Math.min(count, doc.lines - start))
    for (let i = 0; i < lines; i += 1) {
      const line = doc.line(start + i + 1)
      const words = marks.words.get(line.number) ?? []
      const classes = [only ? 'cm-diff-only' : 'cm-diff-changed', isHeavy(words, line.length) ? 'cm-diff-heavy' : '']
      if (index === marks.current) classes.push('cm-diff-current')
      ranges.push(Decoration.line({ class: classes.filter(Boolean).join(' ') }).range(line.from))
      for (const [from, to] of words) {
        const a = line.from + Math.min(from, line.length)
        const b = line.from + Math.min(to, line.length)
        if (b > a) ranges.push(wordMark.range(a, b))
      }
      bars.push(new Bar(only ? 'only' : 'changed').range(line.from))
    }
    if (marks.copy && lines > 0) arrows.push(new Arrow(marks.side, index).range(doc.line(start + 1).from))
    if (count < other && marks.spacers !== false) {
      // The other side has more lines here: a spacer of the difference keeps the blocks level.
      const spacer = new Spacer(other - count)
      if (count === 0 && start < doc.lines)
        ranges.push(Decoration.widget({ widget: spacer, block: true, side: -1 }).range(doc.line(start + 1).from))
      else {
        const at = count === 0 ? doc.length : doc.line(Math.min(start + count, doc.lines)).to
        ranges.push(Decoration.widget({ widget: spacer, block: true, side: 1 }).range(at))
      }
    }
  })
  return { decorations: Decoration.set(ranges, true), bars: RangeSet.of(bars, true), arrows: RangeSet.of(arrows, true) }
}

export const marksField = StateField.define<MarkState>({
  create: () => ({ marks: null, decorations: Decoration.none, bars: RangeSet.empty, arrows: RangeSet.empty }),
  update(value, tr) {
    for (const effect of tr.effects) if (effect.is(setMarks)) return { marks: effect.value, ...build(tr.state.doc, effect.value) }
    if (!tr.docChanged) return value
    // Typed text keeps the marks where they were until the next comparison replaces them.
    return {
      marks: value.marks,
      decorations: value.decorations.map(tr.changes),
      bars: value.bars.map(tr.changes),
      arrows: value.arrows.map(tr.changes),
    }
  },
  provide: (field) => EditorView.decorations.from(field, (value) => value.decorations),
})

export function sideMarks(state: EditorState): SideMarks | null {
  return state.field(marksField, false)?.marks ?? null
}

// For the editors of ordinary documents (synced groups): the marks and the side's colour class,
// without gutters, so that an editor that compares nothing looks as it always does.
export const documentMarks: Extension = [
  marksField,
  EditorView.editorAttributes.compute([marksField], (state) => {
    const marks = state.field(marksField).marks
    const attrs: Record<string, string> = marks ? { class: marks.side === 'a' ? 'cm-merge-a' : 'cm-merge-b' } : {}
    return attrs
  }),
]

// The overview ruler: one mark per block along the editor's right edge, at its place in the
// whole text; a click goes to the block.
function overviewRuler(onJump: (block: number) => void) {
  return ViewPlugin.fromClass(
    class {
      readonly dom: HTMLElement
      constructor(readonly view: EditorView) {
        this.dom = document.createElement('div')
        this.dom.className = 'cm-diff-ruler'
        this.dom.addEventListener('mousedown', (event) => {
          const mark = (event.target as HTMLElement).closest<HTMLElement>('.cm-diff-ruler__mark')
          if (!mark) return
          event.preventDefault()
          onJump(Number(mark.dataset.block))
        })
        view.dom.appendChild(this.dom)
        this.draw()
      }
      update(update: ViewUpdate) {
        const marksChanged = update.startState.field(marksField).marks !== update.state.field(marksField).marks
        if (marksChanged || update.geometryChanged || update.docChanged) this.draw()
      }
      draw() {
        const marks = this.view.state.field(marksField).marks
        this.dom.textContent = ''
        if (!marks) return
        const doc = this.view.state.doc
        const total = Math.max(1, doc.lines)
        marks.blocks.forEach((block, index) => {
          const { start, count } = sideOf(block, marks.side)
          const kind = blockKind(block)
          const el = document.createElement('div')
          el.className = `cm-diff-ruler__mark cm-diff-ruler__mark--${kind}`
          el.dataset.block = String(index)
          el.style.top = `${(Math.min(start, total) / total) * 100}%`
          el.style.height = `max(3px, ${(Math.max(count, 1) / total) * 100}%)`
          this.dom.appendChild(el)
        })
      }
      destroy() {
        this.dom.remove()
      }
    },
  )
}

/**
 * The extensions of one compared editor; `onCopy` receives the index of a block whose arrow was
 * clicked, `onJump` that of a block chosen on the overview ruler.
 */
export function compareMarks(side: Side, onCopy: ((block: number) => void) | null, onJump?: (block: number) => void): Extension[] {
  return [
    onJump ? overviewRuler(onJump) : [],
    marksField,
    EditorView.editorAttributes.of({ class: side === 'a' ? 'cm-merge-a' : 'cm-merge-b' }),
    gutter({ class: 'cm-diff-bars', markers: (view) => view.state.field(marksField).bars }),
    onCopy
      ? gutter({
          class: 'cm-diff-gutter',
          markers: (view) => view.state.field(marksField).arrows,
          domEventHandlers: {
            mousedown(_view, _line, event) {
              const target = (event.target as HTMLElement | null)?.closest<HTMLElement>('.cm-diff-copy')
              if (!target) return false
              onCopy(Number(target.dataset.block))
              return true
            },
          },
        })
      : [],
  ]
}
