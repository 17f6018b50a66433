// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest'
import { EditorSelection, EditorState, Transaction, type Extension } from '@codemirror/state'
import { EditorView } from '@codemirror/view'
import { foldService, indentUnit, StreamLanguage } from '@codemirror/language'
import { python } from '@codemirror/lang-python'
import { redo, undo } from '@codemirror/commands'
import { defaultSettings } from '../settings/store'
import type { JsonObject } from '../settings/jsonc'
import type { DocFormat } from '../workbench/model/types'
import { currentTheme } from '../themes/theme'
import { baseExtensions, compartmentValues, initialCompartments, reconfigureCompartments } from './setup'
import { documentFacet } from './hooks'
import { indentationFoldRange, insertIndentation } from './indent'
import { batch } from './simple-modes'

const format = (over: Partial<DocFormat> = {}): DocFormat => ({
  useTabs: false,
  indentSize: 4,
  readonly: false,
  infoColumns: true,
  wrap: null,
  ...over,
})

function stateWith(settings: JsonObject, docFormat: DocFormat, doc = 'x'): EditorState {
  return EditorState.create({
    doc,
    extensions: [baseExtensions(), initialCompartments(settings, docFormat, [], currentTheme.value)],
  })
}

// Attributes given as records (the editor's own are; functions of the view are left out).
const attrs = (state: EditorState, facet: typeof EditorView.contentAttributes, name: string) =>
  state
    .facet(facet)
    .map((source) => (typeof source === 'function' ? '' : (source[name] ?? '')))
    .join(' ')
const contentClasses = (state: EditorState) => attrs(state, EditorView.contentAttributes, 'class')
const contentStyle = (state: EditorState) => attrs(state, EditorView.contentAttributes, 'style')
const editorClasses = (state: EditorState) => attrs(state, EditorView.editorAttributes, 'class')
const isEmpty = (ext: Extension) => Array.isArray(ext) && ext.length === 0

describe('compartments', () => {
  it('enter the state in their fixed order', () => {
    expect(compartmentValues(defaultSettings, format(), [], currentTheme.value).map(([key]) => key)).toEqual([
      'language', 'theme', 'wrap', 'indent', 'readOnly', 'lineHighlight',
      'whitespace', 'brackets', 'rulers', 'minimap', 'infoColumns', 'complete',
    ])
  })

  it.each<[string, JsonObject, Partial<DocFormat>, boolean]>([
    ['setting off', { word_wrap: false }, {}, false],
    ['setting on', { word_wrap: true }, {}, true],
    ['document on over the setting', { word_wrap: false }, { wrap: true }, true],
    ['document off over the setting', { word_wrap: true }, { wrap: false }, false],
  ])('wrap lines: %s', (_name, over, docFormat, wraps) => {
    const state = stateWith({ ...defaultSettings, ...over }, format(docFormat))
    expect(contentClasses(state).includes('cm-lineWrapping')).toBe(wraps)
  })

  it.each<[Partial<DocFormat>, number, string]>([
    [{ useTabs: false, indentSize: 2 }, 2, '  '],
    [{ useTabs: true, indentSize: 8 }, 8, '\t'],
  ])('indentation %o', (docFormat, tabSize, unit) => {
    const state = stateWith(defaultSettings, format(docFormat))
    expect(state.tabSize).toBe(tabSize)
    expect(state.facet(indentUnit)).toBe(unit)
  })

  it('follow the flags of the settings and the format', () => {
    const plain = compartmentValues(defaultSettings, format(), [], currentTheme.value)
    const get = (values: typeof plain, key: string) => values.find(([name]) => name === key)![1]
    expect(isEmpty(get(plain, 'lineHighlight'))).toBe(false)
    expect(isEmpty(get(plain, 'brackets'))).toBe(false)
    expect(isEmpty(get(plain, 'whitespace'))).toBe(true)
    expect(isEmpty(get(plain, 'rulers'))).toBe(true)
    for (const drawn of ['none', 'selection']) {
      const values = compartmentValues({ ...defaultSettings, draw_white_space: drawn }, format(), [], currentTheme.value)
      expect(isEmpty(get(values, 'whitespace'))).toBe(true)
    }
    const changed = compartmentValues(
      { ...defaultSettings, highlight_line: false, auto_close_brackets: false, draw_white_space: 'all' },
      format(),
      [],
      currentTheme.value,
    )
    expect(isEmpty(get(changed, 'lineHighlight'))).toBe(true)
    expect(isEmpty(get(changed, 'brackets'))).toBe(true)
    expect(isEmpty(get(changed, 'whitespace'))).toBe(false)

    expect(stateWith(defaultSettings, format()).readOnly).toBe(false)
    expect(stateWith(defaultSettings, format({ readonly: true })).readOnly).toBe(true)
    expect(editorClasses(stateWith(defaultSettings, format()))).not.toContain('cm-no-info-columns')
    expect(editorClasses(stateWith(defaultSettings, format({ infoColumns: false })))).toContain('cm-no-info-columns')
  })

  it('draw one guide per ruler column', () => {
    const style = contentStyle(stateWith({ ...defaultSettings, rulers: [80, 120] }, format()))
    expect(style.match(/linear-gradient/g)).toHaveLength(2)
    expect(style).toContain('transparent calc(80ch + 6px), var(--editor-indent-guide) calc(80ch + 6px)')
    expect(style).toContain('var(--editor-indent-guide) calc(120ch + 7px), transparent calc(120ch + 7px)')
    expect(contentStyle(stateWith({ ...defaultSettings, rulers: [] }, format()))).not.toContain('gradient')
  })

  it('reconfigure in place, keeping text, selection and history', () => {
    let state = stateWith(defaultSettings, format(), 'one')
    state = state.update({ changes: { from: 3, insert: ' two' }, selection: { anchor: 1 } }).state
    state = state.update({
      effects: reconfigureCompartments({ ...defaultSettings, word_wrap: true }, format({ indentSize: 2 }), [], currentTheme.value),
    }).state
    expect(state.doc.toString()).toBe('one two')
    expect(state.selection.main.head).toBe(1)
    expect(state.tabSize).toBe(2)
    expect(contentClasses(state)).toContain('cm-lineWrapping')
    let undone = state
    undo({ state, dispatch: (tr) => (undone = tr.state) })
    expect(undone.doc.toString()).toBe('one')
    redo({ state: undone, dispatch: (tr) => (undone = tr.state) })
    expect(undone.doc.toString()).toBe('one two')
  })
})

describe('the document facet', () => {
  it('gives the first document, or null', () => {
    const first = { name: 'a' } as never
    expect(EditorState.create().facet(documentFacet)).toBeNull()
    const state = EditorState.create({ extensions: [documentFacet.of(first), documentFacet.of({ name: 'b' } as never)] })
    expect(state.facet(documentFacet)).toBe(first)
  })
})

describe('Tab key', () => {
  function press(doc: string, ranges: [number, number][], docFormat: Partial<DocFormat>) {
    let state = EditorState.create({
      doc,
      selection: EditorSelection.create(ranges.map(([a, h]) => EditorSelection.range(a, h))),
      extensions: [
        EditorState.allowMultipleSelections.of(true),
        initialCompartments(defaultSettings, format(docFormat), [], currentTheme.value),
      ],
    })
    let event: string | undefined
    const ran = insertIndentation({
      state,
      dispatch: (tr) => {
        state = tr.state
        event = tr.annotation(Transaction.userEvent)
      },
    })
    return { ran, text: state.doc.toString(), heads: state.selection.ranges.map((r) => r.head), event }
  }

  it.each<[string, string, [number, number][], Partial<DocFormat>, string, number[]]>([
    ['spaces to the next stop', 'abcdef', [[6, 6]], {}, 'abcdef  ', [8]],
    ['a whole unit at a stop', 'abcdefgh', [[8, 8]], {}, 'abcdefgh    ', [12]],
    ['columns counted in characters', 'a\u{1F600}', [[3, 3]], {}, 'a\u{1F600}  ', [5]],
    ['a tab character with tabs', 'ab', [[1, 1]], { useTabs: true }, 'a\tb', [2]],
    ['every cursor', 'a\nabc', [[1, 1], [5, 5]], { indentSize: 2 }, 'a \nabc ', [2, 7]],
    ['a selection indents its lines', 'one\ntwo', [[1, 5]], {}, '    one\n    two', [13]],
  ])('inserts %s', (_name, doc, ranges, docFormat, text, heads) => {
    const result = press(doc, ranges, docFormat)
    expect(result.ran).toBe(true)
    expect(result.text).toBe(text)
    expect(result.heads).toEqual(heads)
  })

  it('names its edit as typing', () => {
    expect(press('a', [[1, 1]], {}).event).toBe('input')
  })
})

describe('indentation folding', () => {
  const text = ['def a:', '    one', '', '    two', '        deep', 'b', '\tx', '        tabbed', 'last'].join('\n')
  const state = EditorState.create({ doc: text })
  const line = (n: number) => state.doc.line(n)

  it.each<[number, number | null]>([
    [1, 5], // blank lines inside are passed over, the deepest last line ends it
    [2, null], // its neighbour is not deeper
    [4, 5],
    [7, 8], // a tab counts to the next tab stop
    [3, null], // a blank line has no indentation
    [9, null], // the last line
  ])('line %i folds to line %s', (start, end) => {
    const range = indentationFoldRange(state, line(start).from)
    expect(range).toEqual(end === null ? null : { from: line(start).to, to: line(end).to })
  })

  it('serves stream languages and documents without one, not syntax trees', () => {
    const service = (extensions: Extension) => {
      const s = EditorState.create({ doc: text, extensions: [baseExtensions(), extensions] })
      return s.facet(foldService).map((fold) => fold(s, 0, line(1).to))
    }
    expect(service([])).toContainEqual({ from: line(1).to, to: line(5).to })
    expect(service(StreamLanguage.define(batch))).toContainEqual({ from: line(1).to, to: line(5).to })
    expect(service(python()).every((range) => range === null)).toBe(true)
  })
})
