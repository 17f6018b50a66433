// The minimap: the whole text in miniature at the editor's right edge, which scrolls the editor
// when pressed or dragged.
import { syntaxTree } from '@codemirror/language'
import { highlightTree } from '@lezer/highlight'
import type { Text } from '@codemirror/state'
import { EditorView, ViewPlugin, type ViewUpdate } from '@codemirror/view'
import { currentTheme } from '../themes/theme'
import { highlightStyle } from '../themes/editor'

export const MINIMAP_WIDTH = 110
export const LINE_HEIGHT = 3
export const MAX_LINES = 30000
export const MIN_SCALE = 0.34
const MAX_CANVAS = 32000

export function minimapScale(lines: number, height: number): number {
  const tall = lines * LINE_HEIGHT
  return tall > 3 * height ? Math.max(MIN_SCALE, (3 * height) / tall) : 1
}

// Runs of non-blank characters on one line as [x, width] in minimap units: a character is 1, a
// tab 4, nothing past the width.
export function lineRuns(text: string, column = 0): [number, number][] {
  const runs: [number, number][] = []
  let x = column
  let start = -1
  for (let i = 0; i < text.length && x < MINIMAP_WIDTH; i++) {
    const ch = text.charCodeAt(i)
    const blank = ch === 32 || ch === 9
    if (!blank && start < 0) start = x
    if (blank && start >= 0) {
      runs.push([start, x - start])
      start = -1
    }
    x += ch === 9 ? 4 : 1
  }
  if (start >= 0) runs.push([start, Math.min(x, MINIMAP_WIDTH) - start])
  return runs
}

// The column a character of a line reaches in the plain pass.
function columnOf(text: string, offset: number): number {
  let x = 0
  for (let i = 0; i < offset; i++) x += text.charCodeAt(i) === 9 ? 4 : 1
  return x
}

class Minimap {
  readonly dom: HTMLDivElement
  readonly canvas: HTMLCanvasElement
  readonly shade: HTMLDivElement
  timer: ReturnType<typeof setTimeout> | undefined
  scale = 1
  lines = 0
  colours = new Map<string, string>()
  dragging = false

  constructor(readonly view: EditorView) {
    this.dom = document.createElement('div')
    this.dom.className = 'cm-minimap'
    this.canvas = document.createElement('canvas')
    this.shade = document.createElement('div')
    this.shade.className = 'cm-minimap__view'
    this.dom.append(this.canvas, this.shade)
    view.dom.appendChild(this.dom)
    this.dom.addEventListener('mousedown', this.press)
    view.scrollDOM.addEventListener('scroll', this.place, { passive: true })
    this.draw()
  }

  update(update: ViewUpdate): void {
    if (update.docChanged) this.schedule(300)
    else if (update.viewportChanged || update.geometryChanged || syntaxTree(update.state) !== syntaxTree(update.startState)) this.schedule(120)
  }

  schedule(ms: number): void {
    clearTimeout(this.timer)
    this.timer = setTimeout(() => this.draw(), ms)
  }

  colour(cls: string): string {
    let found = this.colours.get(cls)
    if (found === undefined) {
      const probe = document.createElement('span')
      probe.className = cls
      this.view.contentDOM.appendChild(probe)
      found = getComputedStyle(probe).color
      probe.remove()
      this.colours.set(cls, found)
    }
    return found
  }

  draw(): void {
    const { view } = this
    const doc: Text = view.state.doc
    const n = Math.min(doc.lines, MAX_LINES)
    const height = this.dom.clientHeight || 400
    this.lines = n
    this.scale = minimapScale(n, height)
    const ratio = window.devicePixelRatio || 1
    const cssHeight = Math.ceil(n * LINE_HEIGHT * this.scale)
    this.canvas.style.width = `${MINIMAP_WIDTH}px`
    this.canvas.style.height = `${cssHeight}px`
    this.canvas.width = Math.round(MINIMAP_WIDTH * ratio)
    this.canvas.height = Math.min(Math.round(cssHeight * ratio), MAX_CANVAS)
    const context = this.canvas.getContext('2d')
    if (context) {
      context.setTransform(ratio, 0, 0, ratio * this.scale, 0, 0)
      context.clearRect(0, 0, MINIMAP_WIDTH, n * LINE_HEIGHT)
      context.globalAlpha = 0.55
      context.fillStyle = getComputedStyle(view.contentDOM).color
      for (let k = 1; k <= n; k++)
        for (const [x, w] of lineRuns(doc.line(k).text)) context.fillRect(x, (k - 1) * LINE_HEIGHT, w, 2)
      context.globalAlpha = 0.95
      const end = doc.line(n).to
      highlightTree(syntaxTree(view.state), highlightStyle(currentTheme.value), (from, to, classes) => {
        context.fillStyle = this.colour(classes)
        for (let pos = from; pos < to; ) {
          const line = doc.lineAt(pos)
          const stop = Math.min(to, line.to)
          const text = line.text.slice(pos - line.from, stop - line.from)
          for (const [x, w] of lineRuns(text, columnOf(line.text, pos - line.from))) context.fillRect(x, (line.number - 1) * LINE_HEIGHT, w, 2)
          pos = stop + 1
        }
      }, 0, end)
    }
    this.place()
  }

  offset(): number {
    const map = this.lines * LINE_HEIGHT * this.scale
    const height = this.dom.clientHeight
    if (map <= height) return 0
    const { scrollTop, scrollHeight, clientHeight } = this.view.scrollDOM
    const room = scrollHeight - clientHeight
    return room > 0 ? (scrollTop / room) * (map - height) : 0
  }

  place = (): void => {
    const map = this.lines * LINE_HEIGHT * this.scale
    const offset = this.offset()
    const { scrollTop, scrollHeight, clientHeight } = this.view.scrollDOM
    const ratio = scrollHeight > 0 ? map / scrollHeight : 0
    this.canvas.style.transform = `translateY(${-offset}px)`
    this.shade.style.top = `${scrollTop * ratio - offset}px`
    this.shade.style.height = `${Math.max(8, clientHeight * ratio)}px`
  }

  scrollTo(clientY: number): void {
    const top = this.dom.getBoundingClientRect().top
    const doc = this.view.state.doc
    const line = Math.min(Math.max(Math.floor((clientY - top + this.offset()) / (LINE_HEIGHT * this.scale)) + 1, 1), doc.lines)
    const block = this.view.lineBlockAt(doc.line(line).from)
    const scroller = this.view.scrollDOM
    scroller.scrollTop = Math.max(0, block.top - scroller.clientHeight / 2)
  }

  press = (e: MouseEvent): void => {
    e.preventDefault()
    this.dragging = true
    this.scrollTo(e.clientY)
    window.addEventListener('mousemove', this.drag)
    window.addEventListener('mouseup', this.release)
  }
  drag = (e: MouseEvent): void => {
    if (this.dragging) this.scrollTo(e.clientY)
  }
  release = (): void => {
    this.dragging = false
    window.removeEventListener('mousemove', this.drag)
    window.removeEventListener('mouseup', this.release)
  }

  destroy(): void {
    clearTimeout(this.timer)
    this.release()
    this.view.scrollDOM.removeEventListener('scroll', this.place)
    this.dom.remove()
  }
}

export function minimap() {
  return [
    ViewPlugin.fromClass(Minimap),
    // The text never runs under the map; the map's own look is in the style sheet.
    EditorView.theme({ '.cm-scroller': { marginRight: '114px' } }),
  ]
}
