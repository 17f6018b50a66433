// Sticky scroll: the first lines of the class, function or heading around the top of the view stay
// fixed above the text while it scrolls.
import { EditorSelection } from '@codemirror/state'
import { highlightTree } from '@lezer/highlight'
import { syntaxTree } from '@codemirror/language'
import { EditorView, ViewPlugin, type ViewUpdate } from '@codemirror/view'
import { symbolsAt, type OutlineSymbol } from '../outline/outline'
import { settings } from '../settings'
import { currentTheme } from '../themes/theme'
import { highlightStyle } from '../themes/editor'
import { documentFacet } from './hooks'

const STICKY_KINDS = new Set(['class', 'interface', 'enum', 'method', 'function', 'heading'])
const NO_STICKY = new Set(['', 'plaintext', 'log'])

export function stickyRowLimit(value: unknown): number {
  return typeof value === 'number' && value > 0 ? Math.min(6, Math.max(1, Math.trunc(value))) : 3
}

function languageOf(view: EditorView): string {
  return view.state.facet(documentFacet)?.language ?? ''
}

// The symbols whose first lines stay on top: those around the line just below the rows already
// chosen, started above it, outermost first.
export function stickySymbols(view: EditorView, language: string, limit: number): OutlineSymbol[] {
  let rows: OutlineSymbol[] = []
  const top = view.scrollDOM.getBoundingClientRect().top
  for (let pass = 0; pass < 2; pass++) {
    const y = top + 2 + rows.length * view.defaultLineHeight - view.documentTop
    const block = view.lineBlockAtHeight(Math.max(0, y))
    const line = view.state.doc.lineAt(block.from)
    rows = symbolsAt(view.state, language, line.from)
      .filter((s) => STICKY_KINDS.has(s.kind) && view.state.doc.lineAt(s.from).number < line.number)
      .slice(0, limit)
  }
  return rows
}

// What one draw needs from the layout, read in the view's measure phase beside its own reads: a
// read of its own after the view wrote would lay the page out again in the middle of the frame.
interface StickyMeasure {
  rows: OutlineSymbol[]
  top: string
  gutter: string
  shift: string
}

class StickyScroll {
  readonly dom: HTMLDivElement
  shown = ''
  placed = ''

  constructor(readonly view: EditorView) {
    this.dom = document.createElement('div')
    this.dom.className = 'cm-sticky'
    this.dom.hidden = true
    view.dom.appendChild(this.dom)
    view.scrollDOM.addEventListener('scroll', this.request, { passive: true })
    this.request()
  }

  update(update: ViewUpdate): void {
    // The rows come from the parsed text: a parse that reaches the view after it moved there
    // (a long file, a busy machine) brings them.
    if (update.docChanged || update.viewportChanged || update.geometryChanged || syntaxTree(update.state) !== syntaxTree(update.startState))
      this.request()
  }

  request = (): void => {
    this.view.requestMeasure({ key: this, read: () => this.measure(), write: (measured) => this.draw(measured) })
  }

  measure(): StickyMeasure | null {
    const { view } = this
    const language = languageOf(view)
    if (settings.sticky_scroll === false || NO_STICKY.has(language)) return null
    const rows = stickySymbols(view, language, stickyRowLimit(settings.sticky_scroll_lines))
    if (!rows.length) return null
    const gutters = view.dom.querySelector('.cm-gutters') as HTMLElement | null
    return {
      rows,
      top: `${view.scrollDOM.offsetTop}px`,
      gutter: `${gutters?.offsetWidth ?? 0}px`,
      shift: `${view.contentDOM.getBoundingClientRect().left - view.dom.getBoundingClientRect().left}px`,
    }
  }

  hide(): void {
    // Written only when it changes: every write makes the page work out its style again.
    if (!this.dom.hidden) this.dom.hidden = true
    this.shown = ''
  }

  draw(measured: StickyMeasure | null): void {
    if (!measured) return this.hide()
    const placed = `${measured.top} ${measured.gutter} ${measured.shift}`
    if (placed !== this.placed) {
      this.placed = placed
      this.dom.style.top = measured.top
      this.dom.style.setProperty('--sticky-gutter', measured.gutter)
      this.dom.style.setProperty('--sticky-shift', measured.shift)
    }
    if (this.dom.hidden) this.dom.hidden = false
    const key = measured.rows.map((s) => s.from).join(',')
    if (key === this.shown) return
    this.shown = key
    this.dom.replaceChildren(...measured.rows.map((symbol) => this.row(symbol)))
  }

  row(symbol: OutlineSymbol): HTMLElement {
    const { view } = this
    const line = view.state.doc.lineAt(symbol.from)
    const row = document.createElement('div')
    row.className = 'cm-sticky__row'
    const number = document.createElement('span')
    number.className = 'cm-sticky__num'
    number.textContent = String(line.number)
    const text = document.createElement('span')
    text.className = 'cm-sticky__text'
    let at = line.from
    const piece = (to: number, cls: string) => {
      if (to <= at) return
      const span = document.createElement('span')
      if (cls) span.className = cls
      span.textContent = view.state.sliceDoc(at, to)
      text.appendChild(span)
      at = to
    }
    highlightTree(syntaxTree(view.state), highlightStyle(currentTheme.value), (from, to, cls) => {
      piece(Math.max(from, at), '')
      piece(Math.min(to, line.to), cls)
    }, line.from, line.to)
    piece(line.to, '')
    row.append(number, text)
    row.addEventListener('mousedown', (e) => {
      e.preventDefault()
      view.dispatch({ selection: EditorSelection.cursor(symbol.at) })
      requestAnimationFrame(() => {
        const block = view.lineBlockAt(symbol.at)
        view.scrollDOM.scrollTop = Math.max(0, block.top - view.defaultLineHeight)
        view.focus()
      })
    })
    return row
  }

  destroy(): void {
    this.view.scrollDOM.removeEventListener('scroll', this.request)
    this.dom.remove()
  }
}

export const stickyScroll = ViewPlugin.fromClass(StickyScroll)
