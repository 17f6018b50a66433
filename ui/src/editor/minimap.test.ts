// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from 'vitest'
import { EditorState } from '@codemirror/state'
import { EditorView } from '@codemirror/view'
import { lineRuns, MAX_LINES, minimap, minimapScale } from './minimap'
import { stickyRowLimit } from './sticky'

let view: EditorView | null = null
afterEach(() => {
  view?.destroy()
  view = null
})

describe('the minimap', () => {
  it.each([
    [100, 400, 1],
    [400, 400, 1],
    [1000, 400, 0.4],
    [30000, 400, 0.34],
  ])('%i lines in a map %i px high are drawn at scale %f', (lines, height, scale) => {
    expect(minimapScale(lines, height)).toBeCloseTo(scale)
  })

  it.each([
    ['ab  cd', 0, [[0, 2], [4, 2]]],
    ['\tx', 0, [[4, 1]]],
    ['x'.repeat(200), 0, [[0, 110]]],
    ['yz', 7, [[7, 2]]],
  ])('draws %j from column %i as the runs %j', (text, column, runs) => {
    expect(lineRuns(text, column)).toEqual(runs)
  })

  it('sizes its canvas for at most 30,000 lines of a longer text', () => {
    const doc = Array.from({ length: 100000 }, (_, i) => `line ${i}`).join('\n')
    view = new EditorView({ parent: document.body, state: EditorState.create({ doc, extensions: minimap() }) })
    const canvas = view.dom.querySelector('.cm-minimap canvas') as HTMLCanvasElement
    expect(canvas.style.height).toBe(`${Math.ceil(MAX_LINES * 3 * minimapScale(MAX_LINES, 400))}px`)
    expect(view.dom.querySelector('.cm-minimap__view')).not.toBeNull()
  })
})

describe('sticky scroll', () => {
  it.each([
    [undefined, 3],
    [0, 3],
    [2, 2],
    [9, 6],
  ])('with sticky_scroll_lines %j shows at most %i rows', (value, rows) => {
    expect(stickyRowLimit(value)).toBe(rows)
  })
})
