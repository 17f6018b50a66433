// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest'
import { EditorSelection, EditorState } from '@codemirror/state'
import { EditorView } from '@codemirror/view'
import { getSearchQuery, search, SearchQuery, searchPanelOpen, setSearchQuery } from '@codemirror/search'
import { COUNT_DELAY_MS, countMatches, countText, createFindBar, openFindBar } from './findbar'

let view: EditorView | null = null
afterEach(() => {
  view?.destroy()
  view = null
  vi.useRealTimers()
})

const query = (search: string, extra: Partial<ConstructorParameters<typeof SearchQuery>[0]> = {}) => new SearchQuery({ search, ...extra })

describe('counting matches', () => {
  const many = 'ab '.repeat(15000)
  const third = EditorSelection.single(6, 8)
  it.each([
    ['15,000 matches, selection not a match', many, EditorSelection.single(1), query('ab'), '?/10000+'],
    ['15,000 matches, the third selected', many, third, query('ab'), '3/10000+'],
    ['exactly the limit has no plus sign', 'x'.repeat(10000), EditorSelection.single(0), query('x'), '?/10000'],
    ['a few matches', 'one two one', EditorSelection.single(8, 11), query('one'), '2/2'],
    ['whole words only', 'one oneone one', EditorSelection.single(0), query('one', { wholeWord: true }), '?/2'],
    ['case counts when asked', 'A a A', EditorSelection.single(0), query('A', { caseSensitive: true }), '?/2'],
    ['no match', 'abc', EditorSelection.single(0), query('zz'), 'None'],
    ['a bad expression', 'abc', EditorSelection.single(0), query('(', { regexp: true }), 'Invalid regex'],
    ['an empty search', 'abc', EditorSelection.single(0), query(''), ''],
  ])('%s', (_, doc, selection, q, shown) => {
    const state = EditorState.create({ doc, selection })
    expect(countText(countMatches(state, q))).toBe(shown)
  })
})

function mount(doc: string): EditorView {
  view = new EditorView({ parent: document.body, state: EditorState.create({ doc, extensions: [EditorState.allowMultipleSelections.of(true), search({ top: true, createPanel: createFindBar })] }) })
  return view
}

const bar = (editor: EditorView) => editor.dom.querySelector('.find-bar') as HTMLElement
const field = (editor: EditorView, n = 0) => editor.dom.querySelectorAll<HTMLInputElement>('.find-bar__input')[n]
const key = (target: HTMLElement, init: KeyboardEventInit) => target.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init }))

describe('the find bar', () => {
  it('searches as the user types and counts 40 ms later; no match marks the bar', () => {
    vi.useFakeTimers()
    const editor = mount('alpha beta alpha')
    openFindBar(editor, false)
    const input = field(editor)
    expect(document.activeElement).toBe(input)
    input.value = 'alpha'
    input.setSelectionRange(5, 5)
    input.dispatchEvent(new Event('input'))
    expect(getSearchQuery(editor.state).search).toBe('alpha')
    // The field keeps its caret at the end, so the next key typed adds to the text.
    expect([input.selectionStart, input.selectionEnd]).toEqual([5, 5])
    expect([editor.state.selection.main.from, editor.state.selection.main.to]).toEqual([0, 5])
    vi.advanceTimersByTime(COUNT_DELAY_MS)
    expect(bar(editor).querySelector('.find-bar__count')!.textContent).toBe('1/2')
    input.value = 'gamma'
    input.dispatchEvent(new Event('input'))
    vi.advanceTimersByTime(COUNT_DELAY_MS)
    expect(bar(editor).querySelector('.find-bar__count')!.textContent).toBe('None')
    expect(bar(editor).classList.contains('find-bar--none')).toBe(true)
  })

  it('switches the toggles by Alt and the physical key, and shows a query set from outside', () => {
    const editor = mount('x')
    openFindBar(editor, false)
    key(field(editor), { key: 'ç', code: 'KeyC', altKey: true })
    expect(getSearchQuery(editor.state).caseSensitive).toBe(true)
    key(field(editor), { key: 'x', code: 'KeyX', altKey: true })
    expect(getSearchQuery(editor.state).regexp).toBe(true)
    editor.dispatch({ effects: setSearchQuery.of(new SearchQuery({ search: 'from outside', wholeWord: true })) })
    expect(field(editor).value).toBe('from outside')
    const toggles = [...editor.dom.querySelectorAll('.find-bar__toggle')].map((t) => t.classList.contains('is-on'))
    expect(toggles).toEqual([false, true, false])
  })

  it('selects every match with Alt+Enter, replaces with Enter in the replace field, and closes with Escape', () => {
    const editor = mount('a b a b a')
    openFindBar(editor, true)
    const replaceRow = editor.dom.querySelector('.find-bar__row--replace') as HTMLElement
    expect(replaceRow.hidden).toBe(false)
    const input = field(editor)
    input.value = 'a'
    input.dispatchEvent(new Event('input'))
    key(input, { key: 'Enter', altKey: true })
    expect(editor.state.selection.ranges).toHaveLength(3)
    const replacement = field(editor, 1)
    replacement.value = 'z'
    replacement.dispatchEvent(new Event('input'))
    key(replacement, { key: 'Enter', ctrlKey: true })
    expect(editor.state.doc.toString()).toBe('z b z b z')
    key(input, { key: 'Escape' })
    expect(searchPanelOpen(editor.state)).toBe(false)
  })

  it('keeps the replace row once shown when opened again without it', () => {
    const editor = mount('x')
    openFindBar(editor, true)
    openFindBar(editor, false)
    expect((editor.dom.querySelector('.find-bar__row--replace') as HTMLElement).hidden).toBe(false)
  })
})
