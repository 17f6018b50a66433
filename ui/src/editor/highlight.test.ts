// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from 'vitest'
import { javascript } from '@codemirror/lang-javascript'
import { ensureSyntaxTree, syntaxHighlighting } from '@codemirror/language'
import { EditorSelection, EditorState, type Extension } from '@codemirror/state'
import { EditorView } from '@codemirror/view'
import { highlightStyle, themeExtensions, tokenTags } from '../themes/editor'
import { currentTheme } from '../themes/theme'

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

  // The class each character of the view's text is drawn with ('' for none), line by line; classes
  // in `plain` count as none.
  const looks = (view: EditorView, plain: ReadonlySet<string> = new Set()) =>
    [...view.contentDOM.querySelectorAll('.cm-line')].map((line) => {
      let out = ''
      const walk = (node: Node, cls: string) => {
        if (node.nodeType === 3) out += [...node.textContent!].map((c) => `${cls}:${c}`).join(' ') + ' '
        const own = node instanceof HTMLElement && node.tagName === 'SPAN' && node.className && !plain.has(node.className) ? node.className : cls
        node.childNodes.forEach((child) => walk(child, own))
      }
      walk(line, '')
      return out
    })

  it("colours the text as the library's highlighter does, with fewer marks, through edits at one place and at every line", () => {
    const ours = mount(text, themeExtensions(currentTheme.value))
    const library = mount(text, syntaxHighlighting(style))
    // The theme's tokens that look as its plain text does: the library marks them, ours does not.
    const plain = new Set(
      Object.entries(currentTheme.value.tokens)
        .filter(([token, value]) => tokenTags[token] && value === currentTheme.value.editor.text)
        .map(([token]) => style.style([tokenTags[token]![0]!])!),
    )
    expect(plain.size).toBeGreaterThan(0)
    // How far a parse gets within its time differs from view to view: both are compared with
    // their whole text parsed, told to the highlighters by an update.
    const same = () => {
      for (const view of [ours, library]) {
        ensureSyntaxTree(view.state, view.state.doc.length, 5000)
        view.dispatch({ selection: EditorSelection.cursor(0) })
      }
      expect(looks(ours)).toEqual(looks(library, plain))
      const marks = (view: EditorView) => view.contentDOM.querySelectorAll('span[class]').length
      expect(marks(ours)).toBeGreaterThan(100)
      expect(marks(ours)).toBeLessThan(marks(library) * 0.8)
    }
    same()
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
    const ours = mount('x', themeExtensions(currentTheme.value))
    const library = mount('x', syntaxHighlighting(style))
    expect(highlightingFor(ours.state, [tags.keyword])).toBe(highlightingFor(library.state, [tags.keyword]))
    expect(highlightingFor(ours.state, [tags.keyword])).toBeTruthy()
  })
})
