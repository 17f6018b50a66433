import { afterEach, expect, it } from 'vitest'
import { EditorSelection, EditorState } from '@codemirror/state'
import { EditorView } from '@codemirror/view'
import { javascript } from '@codemirror/lang-javascript'
import { ensureSyntaxTree } from '@codemirror/language'
import { activeLineInView, bracketMatchingInView } from './inView'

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
