// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest'
import { EditorSelection, EditorState, type Extension } from '@codemirror/state'
import { EditorView, runScopeHandlers, type Command } from '@codemirror/view'
import { history, undo, isolateHistory } from '@codemirror/commands'
import { closeBrackets } from '@codemirror/autocomplete'
import { javascript } from '@codemirror/lang-javascript'
import { ensureSyntaxTree } from '@codemirror/language'
import {
  addNextOccurrence,
  cloneCaretAbove,
  cloneCaretBelow,
  CURSOR_BLINK_MS,
  deleteAtAll,
  escapeEditor,
  extendSelection,
  FAST_PATH_RANGES,
  manyCursorFastPath,
  selectAllOccurrences,
  selectionDrawing,
  selectionHistory,
  selectionStack,
  shrinkSelection,
  softRedo,
  softUndo,
  splitSelectionIntoLines,
  typeAtAll,
  unselectOccurrence,
  visibleRanges,
} from './cursors'
import { markedState, showMarked } from './testing'

let view: EditorView | null = null
afterEach(() => {
  view?.destroy()
  view = null
})

function viewOf(state: EditorState): EditorView {
  view?.destroy()
  view = new EditorView({ parent: document.body, state })
  return view
}

function run(command: Command, marked: string, extensions: Extension = []): string {
  const editor = viewOf(markedState(marked, [history(), selectionStack, selectionHistory, extensions]))
  command(editor)
  return showMarked(editor.state)
}

// Text input as the editor hands it over: every input handler in turn, else a plain insert.
function typeText(editor: EditorView, text: string): void {
  const { from, to } = editor.state.selection.main
  const insert = () => editor.state.update(editor.state.replaceSelection(text), { userEvent: 'input.type' })
  if (!editor.state.facet(EditorView.inputHandler).some((handler) => handler(editor, from, to, text, insert))) editor.dispatch(insert())
}

// `count` cursors, one at the start (or end) of each line of a text of that many lines.
function cursorsOnLines(count: number, extensions: Extension = [], atEnd = false): EditorState {
  const doc = Array.from({ length: count }, (_, i) => `l${i}`).join('\n')
  const state = EditorState.create({ doc, extensions: [EditorState.allowMultipleSelections.of(true), history(), extensions] })
  const at = (n: number) => (atEnd ? state.doc.line(n).to : state.doc.line(n).from)
  const cursors = Array.from({ length: count }, (_, i) => EditorSelection.cursor(at(i + 1)))
  return state.update({ selection: EditorSelection.create(cursors) }).state
}

describe('the many-cursor fast path', () => {
  it.each([
    ['typing replaces every range, each cursor after its text', '|a|b<cd>e', 'x', 'x|ax|bx|e'],
    ['ranges before a cursor shift it', '<aa> | <bb>', '-', '-| -| -|'],
  ])('%s', (_, marked, text, after) => {
    expect(showMarked(typeAtAll(markedState(marked), text).state)).toBe(after)
  })

  it.each([
    ['Backspace takes a character before each cursor, or the line break at a line start', 'ab|c\n|d', false, 'a|c|d'],
    ['Delete takes the character after, or the line break at a line end', 'a|bc|\nd', true, 'a|c|d'],
    ['a surrogate pair goes whole', 'x😀|', false, 'x|'],
    ['spans never overlap: two cursors side by side take two characters', 'ab||c', false, 'a|c'],
    ['a selected range is deleted as it is', 'a<bc>d|', false, 'a|'],
  ])('%s', (_, marked, forward, after) => {
    expect(showMarked(deleteAtAll(markedState(marked), forward).state)).toBe(after)
  })

  it('types "(" at 250 cursors without closing brackets, and with them at 150', () => {
    const many = viewOf(cursorsOnLines(250, [closeBrackets(), manyCursorFastPath], true))
    typeText(many, '(')
    expect(many.state.doc.line(1).text).toBe('l0(')
    expect(many.state.doc.line(250).text).toBe('l249(')
    const few = viewOf(cursorsOnLines(150, [closeBrackets(), manyCursorFastPath], true))
    typeText(few, '(')
    expect(few.state.doc.line(1).text).toBe('l0()')
  })

  it('Backspace at 300 line starts joins each line to the one before; one undo step brings them back', () => {
    const editor = viewOf(cursorsOnLines(300, manyCursorFastPath))
    const before = editor.state.doc.toString()
    const event = new KeyboardEvent('keydown', { key: 'Backspace' })
    expect(runScopeHandlers(editor, event, 'editor')).toBe(true)
    expect(editor.state.doc.lines).toBe(1)
    expect(editor.state.doc.toString()).toBe(before.replaceAll('\n', ''))
    undo(editor)
    expect(editor.state.doc.toString()).toBe(before)
  })

  it('starts a new undo step with each keystroke', () => {
    const tr = typeAtAll(cursorsOnLines(FAST_PATH_RANGES), 'x')
    expect(tr.annotation(isolateHistory)).toBe('before')
    expect(tr.isUserEvent('input.type')).toBe(true)
  })

  it('draws only the ranges that touch the viewport', () => {
    const ranges = EditorSelection.create([0, 5, 10, 20, 30].map((at) => EditorSelection.range(at, at + 2))).ranges
    expect(visibleRanges(ranges, 6, 21).map((r) => r.from)).toEqual([5, 10, 20])
  })
})

describe('cursor commands', () => {
  it.each([
    ['a range over three lines gives a cursor at each line end, the last at its end', '<ab\ncd\ne>f', 'ab|\ncd|\ne|f'],
    ['a range ending at a line start leaves that line out', '<ab\ncd\n>ef', 'ab|\ncd|\nef'],
    ['empty ranges stay, the last new cursor is the main one', '<ab\ncd> x|', 'ab|\ncd|* x|'],
  ])('split into lines: %s', (_, before, after) => {
    expect(run(splitSelectionIntoLines, before)).toBe(after)
  })

  it.each([
    [cloneCaretBelow, 'below onto a short line stops at its end', 'abc|d\nx', 'abc|d\nx|'],
    [cloneCaretBelow, 'below on the last line does nothing', 'a\nb|', 'a\nb|'],
    [cloneCaretAbove, 'above takes the first cursor as origin', 'ab\ncd|\nef|', 'ab|*\ncd|\nef|'],
  ])('clone caret %#: %s', (command, _, before, after) => {
    expect(run(command, before)).toBe(after)
  })

  it('clone caret makes the new cursor the main one', () => {
    const editor = viewOf(markedState('a|b\ncd', [history()]))
    cloneCaretBelow(editor)
    expect(editor.state.selection.main.head).toBe(4)
  })

  it('add next occurrence makes the occurrence taken the main one, so unselect gives it back', () => {
    expect(run(addNextOccurrence, '<pear>* pear pear')).toBe('<pear> <pear> pear')
    const editor = viewOf(markedState('|pear pear pear'))
    for (let i = 0; i < 3; i++) addNextOccurrence(editor)
    unselectOccurrence(editor)
    expect(showMarked(editor.state)).toBe('<pear> <pear> pear')
  })

  it('unselect removes the main range and makes the last one main', () => {
    expect(run(unselectOccurrence, '<a> <b>* <c>')).toBe('<a> b <c>')
    expect(run(unselectOccurrence, '<a> b')).toBe('<a> b')
  })

  it('select all occurrences selects the word first, then every copy of it', () => {
    expect(run(selectAllOccurrences, 'fo|o bar foo foo')).toBe('<foo>* bar <foo> <foo>')
  })

  it('escape keeps one cursor at the main head, then collapses a selection', () => {
    expect(run(escapeEditor, '|a|b*|')).toBe('a|b')
    expect(run(escapeEditor, 'x<ab>')).toBe('xab|')
    expect(run(escapeEditor, 'ab|')).toBe('ab|')
  })

  it('extend twice then shrink twice comes back to the cursor; a move in between empties the stack', () => {
    const state = markedState('f(a, bc|d)', [history(), selectionStack, selectionHistory, javascript()])
    // The whole tree, however busy the machine: an empty transaction takes it into the state.
    ensureSyntaxTree(state, state.doc.length, 5000)
    const editor = viewOf(state.update({}).state)
    expect(extendSelection(editor)).toBe(true)
    expect(showMarked(editor.state)).toBe('f(a, <bcd>)')
    expect(extendSelection(editor)).toBe(true)
    expect(editor.state.selection.main.from).toBeLessThan(5)
    shrinkSelection(editor)
    expect(showMarked(editor.state)).toBe('f(a, <bcd>)')
    shrinkSelection(editor)
    expect(showMarked(editor.state)).toBe('f(a, bc|d)')
    expect(shrinkSelection(editor)).toBe(false)
    extendSelection(editor)
    editor.dispatch({ selection: EditorSelection.cursor(0) })
    expect(shrinkSelection(editor)).toBe(false)
  })
})

describe('soft undo', () => {
  it('undoes the typing first, then returns the cursor to its two earlier places, and redoes forward', () => {
    const editor = viewOf(markedState('|abc', [history(), selectionHistory]))
    editor.dispatch({ selection: EditorSelection.cursor(1) })
    editor.dispatch({ selection: EditorSelection.cursor(2) })
    editor.dispatch({ changes: { from: 2, insert: 'X' }, selection: EditorSelection.cursor(3), userEvent: 'input.type' })
    softUndo(editor)
    expect(showMarked(editor.state)).toBe('ab|c')
    softUndo(editor)
    expect(showMarked(editor.state)).toBe('a|bc')
    softUndo(editor)
    expect(showMarked(editor.state)).toBe('|abc')
    expect(softUndo(editor)).toBe(false)
    softRedo(editor)
    softRedo(editor)
    expect(showMarked(editor.state)).toBe('ab|c')
    softRedo(editor)
    expect(showMarked(editor.state)).toBe('abX|c')
  })

  it('keeps at most 200 steps', () => {
    const editor = viewOf(markedState('|' + 'x'.repeat(300), [selectionHistory]))
    for (let i = 1; i <= 250; i++) editor.dispatch({ selection: EditorSelection.cursor(i) })
    expect(editor.state.field(selectionHistory).back).toHaveLength(200)
  })
})

describe('the cursor blink', () => {
  afterEach(() => {
    vi.restoreAllMocks()
    vi.useRealTimers()
  })

  // The view tells its plugins of a focus change 10 ms after the browser's event.
  const FOCUS_NEWS_MS = 10

  // The layer's opacity now and after each of `halves` half cycles.
  function blinks(editor: EditorView, halves: number): string[] {
    const layer = editor.scrollDOM.querySelector<HTMLElement>(':scope > .cm-cursorLayer')!
    const seen = [layer.style.opacity]
    for (let i = 0; i < halves; i++) {
      vi.advanceTimersByTime(CURSOR_BLINK_MS / 2)
      seen.push(layer.style.opacity)
    }
    return seen
  }

  it('blinks by a timer while the editor has the focus, and the focus coming back starts a cycle shown', () => {
    vi.useFakeTimers()
    const started = vi.spyOn(globalThis, 'setInterval')
    const editor = viewOf(EditorState.create({ doc: 'one two', extensions: selectionDrawing() }))
    const layer = editor.scrollDOM.querySelector<HTMLElement>(':scope > .cm-cursorLayer')!
    // No endless style animation: the engine would draw a frame at every refresh for it.
    expect(layer.style.animation).toBe('none')
    // An editor without the focus wakes nothing.
    expect(started).not.toHaveBeenCalled()
    editor.focus()
    expect(editor.hasFocus).toBe(true)
    vi.advanceTimersByTime(FOCUS_NEWS_MS)
    expect(blinks(editor, 4)).toEqual(['', '0', '', '0', ''])
    vi.advanceTimersByTime(CURSOR_BLINK_MS / 2)
    expect(layer.style.opacity).toBe('0')
    // The focus coming back starts a cycle shown.
    editor.contentDOM.blur()
    vi.advanceTimersByTime(FOCUS_NEWS_MS)
    editor.focus()
    vi.advanceTimersByTime(FOCUS_NEWS_MS)
    expect(blinks(editor, 2)).toEqual(['', '0', ''])
  })

  it('stops, shown, when the focus goes, and leaves no timer behind the editor', () => {
    vi.useFakeTimers()
    const started = vi.spyOn(globalThis, 'setInterval')
    const cleared = vi.spyOn(globalThis, 'clearInterval')
    const editor = viewOf(EditorState.create({ doc: 'one two', extensions: selectionDrawing() }))
    editor.focus()
    vi.advanceTimersByTime(CURSOR_BLINK_MS / 2)
    editor.contentDOM.blur()
    expect(editor.hasFocus).toBe(false)
    vi.advanceTimersByTime(FOCUS_NEWS_MS)
    expect(blinks(editor, 3)).toEqual(['', '', '', ''])
    editor.focus()
    vi.advanceTimersByTime(CURSOR_BLINK_MS / 2)
    editor.destroy()
    view = null
    const timers = started.mock.results.map((result) => result.value)
    expect(timers.length).toBeGreaterThan(0)
    const ended = cleared.mock.calls.map(([timer]) => timer)
    expect(timers.filter((timer) => !ended.includes(timer))).toEqual([])
  })
})
