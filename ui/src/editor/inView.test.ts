// @vitest-environment happy-dom
import { afterEach, expect, it, vi } from 'vitest'
import { EditorSelection, EditorState } from '@codemirror/state'
import { EditorView, lineNumbers } from '@codemirror/view'
import { javascript } from '@codemirror/lang-javascript'
import { ensureSyntaxTree } from '@codemirror/language'
import { activeLineGutterInView, activeLineInView, bracketMatchingInView } from './inView'

let view: EditorView | null = null
afterEach(() => {
  view?.destroy()
  view = null
})

it('marks the lines of the cursors and the brackets beside them, matched or not', () => {
  const doc = 'f(a)\nplain\ng(b\n'
  const selection = EditorSelection.create([EditorSelection.cursor(1), EditorSelection.cursor(12)])
  let state = EditorState.create({
    doc,
    selection,
    extensions: [EditorState.allowMultipleSelections.of(true), javascript(), activeLineInView, bracketMatchingInView],
  })
  // The whole tree, however busy the machine: an empty transaction takes it into the state.
  ensureSyntaxTree(state, doc.length, 5000)
  state = state.update({}).state
  view = new EditorView({ parent: document.body, state })
  view.focus()
  const active = [...view.dom.querySelectorAll('.cm-activeLine')].map((line) => line.textContent)
  expect(active).toEqual(['f(a)', 'g(b'])
  expect([...view.dom.querySelectorAll('.cm-matchingBracket')].map((mark) => mark.textContent)).toEqual(['(', ')'])
  expect([...view.dom.querySelectorAll('.cm-nonmatchingBracket')].map((mark) => mark.textContent)).toEqual(['('])
})

// The gutter's active lines, as the line numbers they sit beside.
const gutterActive = (v: EditorView) =>
  [...v.dom.querySelectorAll('.cm-lineNumbers .cm-activeLineGutter')].map((element) => Number(element.textContent))

it('marks in the gutter the lines of the cursors in view, after edits and when the view moves far off', async () => {
  // Far longer than the stretch of text the gutter looks at, a cursor on three lines at the start
  // and on the last line.
  const lines = Array.from({ length: 20_000 }, (_, n) => `line ${n} with some padding text to make it long`)
  const doc = lines.join('\n')
  const at = (n: number) => lines.slice(0, n).reduce((sum, line) => sum + line.length + 1, 0)
  const cursors = [1, 2, 4].map((n) => EditorSelection.cursor(at(n - 1) + 2)).concat(EditorSelection.cursor(doc.length))
  view = new EditorView({
    parent: document.body,
    state: EditorState.create({
      doc,
      selection: EditorSelection.create(cursors, 0),
      extensions: [EditorState.allowMultipleSelections.of(true), lineNumbers(), activeLineGutterInView],
    }),
  })
  await Promise.resolve()
  expect(gutterActive(view)).toEqual([1, 2, 4])
  view.dispatch({ changes: view.state.selection.ranges.map((r) => ({ from: r.head, insert: 'x\n' })) })
  await Promise.resolve()
  // Each cursor stays before the break inserted at it; the lines below move down.
  expect(gutterActive(view)).toEqual([1, 3, 6])
  view.dispatch({ effects: EditorView.scrollIntoView(view.state.doc.length) })
  // The view shows the end after its measure, the stretch of text follows in a microtask.
  const shown = view
  await vi.waitFor(() => expect(shown.viewport.to).toBe(shown.state.doc.length), { timeout: 60_000, interval: 10 })
  await Promise.resolve()
  // The last cursor, before the break inserted at the end.
  expect(gutterActive(view)).toEqual([20_003])
})
