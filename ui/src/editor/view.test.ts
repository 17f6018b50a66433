// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from 'vitest'
import { EditorState, StateEffect } from '@codemirror/state'
import { EditorView, runScopeHandlers } from '@codemirror/view'
import { foldCode } from '@codemirror/language'
import { defaultSettings } from '../settings/store'
import { eventually } from '../testing'
import { currentTheme } from '../themes/theme'
import type { DocFormat } from '../workbench/model/types'
import { baseExtensions, initialCompartments, reconfigureCompartments } from './setup'

const format: DocFormat = {
  useTabs: false,
  indentSize: 4,
  readonly: false,
  infoColumns: true,
  wrap: null,
}
let view: EditorView | null = null
afterEach(() => {
  view?.destroy()
  view = null
})

function mount(doc: string, docFormat: DocFormat = format): EditorView {
  view = new EditorView({
    parent: document.body,
    state: EditorState.create({
      doc,
      extensions: [
        baseExtensions(),
        initialCompartments(defaultSettings, docFormat, [], currentTheme.value),
      ],
    }),
  })
  return view
}

describe('an editor built from the set-up', () => {
  it('shows line numbers and fold markers, and hides the information columns on request', () => {
    const editor = mount('a\n    b\nc')
    expect(editor.dom.querySelector('.cm-lineNumbers')).not.toBeNull()
    expect(editor.dom.querySelector('.cm-fold-marker.is-open')?.textContent).toBe('⌄')
    editor.dispatch({ selection: { anchor: 0 } })
    expect(foldCode(editor)).toBe(true)
    expect(editor.dom.querySelector('.cm-fold-marker.is-closed')?.textContent).toBe('›')
    expect(editor.dom.classList.contains('cm-no-info-columns')).toBe(false)
    editor.dispatch({
      effects: reconfigureCompartments(
        defaultSettings,
        { ...format, infoColumns: false },
        [],
        currentTheme.value,
      ),
    })
    expect(editor.dom.classList.contains('cm-no-info-columns')).toBe(true)
    expect(editor.dom.querySelector('.cm-lineNumbers')).not.toBeNull()
  })

  it('keeps the fold markers right through edits, and folds where an edit added one', async () => {
    const editor = mount('a\n    b\nc')
    const open = () => editor.dom.querySelectorAll('.cm-foldGutter .cm-fold-marker.is-open').length
    expect(open()).toBe(1)
    // Lines typed above move the marker with its line; "c" gets deeper lines under it, and a
    // marker of its own.
    editor.dispatch({ changes: { from: 0, insert: 'x\ny\n' } })
    editor.dispatch({ changes: { from: editor.state.doc.length, insert: '\n    d' } })
    await eventually(() => expect(open()).toBe(2))
    editor.dispatch({ selection: { anchor: editor.state.doc.line(5).from } })
    expect(foldCode(editor)).toBe(true)
    expect(open()).toBe(1)
    // The gutter's hidden spacer holds a closed marker of its own.
    expect(editor.dom.querySelectorAll('.cm-gutterElement:not([style*=hidden]) .cm-fold-marker.is-closed')).toHaveLength(1)
  })

  it('updates the view after an edit only when the fold markers it asks for differ from the moved ones', async () => {
    const editor = mount('a\n    b\nc')
    let updates = 0
    editor.dispatch({ effects: StateEffect.appendConfig.of(EditorView.updateListener.of(() => void updates++)) })
    // Queued after the gutter's own question about the lines, so it has been answered by then.
    const asked = () => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)))
    const open = () => editor.dom.querySelectorAll('.cm-foldGutter .cm-fold-marker.is-open').length
    updates = 0
    editor.dispatch({ changes: { from: 1, insert: 'bc' } })
    await asked()
    expect(updates).toBe(1)
    expect(open()).toBe(1)
    editor.dispatch({ changes: { from: editor.state.doc.length, insert: '\n    d' } })
    await asked()
    expect(updates).toBe(3)
    expect(open()).toBe(2)
  })

  it('binds Tab to indentation and Shift-Tab to its removal', () => {
    const editor = mount('abcdef')
    editor.dispatch({ selection: { anchor: 6 } })
    const key = (shiftKey: boolean) =>
      runScopeHandlers(editor, new KeyboardEvent('keydown', { key: 'Tab', shiftKey }), 'editor')
    expect(key(false)).toBe(true)
    expect(editor.state.doc.toString()).toBe('abcdef  ')
    editor.dispatch({ changes: { from: 0, insert: '    ' } })
    expect(key(true)).toBe(true)
    expect(editor.state.doc.toString()).toBe('abcdef  ')
  })
})
