// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from 'vitest'
import { javascript } from '@codemirror/lang-javascript'
import { ensureSyntaxTree, syntaxHighlighting } from '@codemirror/language'
import { EditorSelection, EditorState, type Extension } from '@codemirror/state'
import { EditorView } from '@codemirror/view'
import { highlightStyle } from '../themes/editor'
import { currentTheme } from '../themes/theme'
import { editorHighlighting } from './highlight'

const views: EditorView[] = []
// The style is for the theme's kind (dark or light): the view is of that kind.
const themeType = EditorView.theme({}, { dark: currentTheme.value.type === 'dark' })
afterEach(() => views.splice(0).forEach((view) => view.destroy()))

const mount = (doc: string, highlighting: Extension) => {
  const view = new EditorView({ parent: document.body, state: EditorState.create({ doc, extensions: [javascript(), themeType, highlighting] }) })
  views.push(view)
  return view
}

describe("the editors' highlighter", () => {
  const style = highlightStyle(currentTheme.value)
  const text = Array.from({ length: 400 }, (_, n) => `const value${n} = compute('text ${n}', ${n}) // note ${n}`).join('\n')

  it("colours the text as the library's highlighter does, through edits at one place and at every line", () => {
    const ours = mount(text, editorHighlighting(style, currentTheme.value.type))
    const library = mount(text, syntaxHighlighting(style))
    // How far a parse gets within its time differs from view to view: both are compared with
    // their whole text parsed, told to the highlighters by an update.
    const same = () => {
      for (const view of [ours, library]) {
        ensureSyntaxTree(view.state, view.state.doc.length, 5000)
        view.dispatch({ selection: EditorSelection.cursor(0) })
      }
      expect(ours.contentDOM.innerHTML).toBe(library.contentDOM.innerHTML)
    }
    same()
    expect(ours.contentDOM.querySelectorAll('span[class]').length).toBeGreaterThan(100)
    const edits = [
      (state: EditorState) => ({ changes: { from: state.doc.line(3).to, insert: " + 'more'" } }),
      // Typing at every line's end, as with a cursor on each line.
      (state: EditorState) => ({ changes: Array.from({ length: state.doc.lines }, (_, n) => ({ from: state.doc.line(n + 1).to, insert: 'x' })) }),
      (state: EditorState) => ({ changes: Array.from({ length: state.doc.lines }, (_, n) => ({ from: state.doc.line(n + 1).from, insert: '/' })) }),
    ]
    for (const edit of edits) {
      for (const view of [ours, library]) view.dispatch(edit(view.state))
      same()
    }
  })

  it("keeps the library's facet, so code that asks it for the style's classes still gets them", async () => {
    const { highlightingFor } = await import('@codemirror/language')
    const { tags } = await import('@lezer/highlight')
    const ours = mount('x', editorHighlighting(style, currentTheme.value.type))
    const library = mount('x', syntaxHighlighting(style))
    expect(highlightingFor(ours.state, [tags.keyword])).toBe(highlightingFor(library.state, [tags.keyword]))
    expect(highlightingFor(ours.state, [tags.keyword])).toBeTruthy()
  })
})
