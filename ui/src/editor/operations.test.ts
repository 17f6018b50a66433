// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from 'vitest'
import { EditorSelection, EditorState, type Extension } from '@codemirror/state'
import { EditorView, type Command } from '@codemirror/view'
import { javascript } from '@codemirror/lang-javascript'
import { history, undo } from '@codemirror/commands'
import { codeFolding, foldedRanges } from '@codemirror/language'
import { closeTagCommand, openTags } from './closeTag'
import {
  clipboardHistory,
  copiedText,
  commentLine,
  duplicate,
  findNumber,
  foldLevel,
  goToLine,
  joinLines,
  numberSelections,
  parseNumbering,
  recordClipboard,
  startNewLineBefore,
  toggleCase,
} from './operations'
import { markedState, showMarked } from './testing'

let view: EditorView | null = null
afterEach(() => {
  view?.destroy()
  view = null
  clipboardHistory.splice(0)
})

function viewOf(marked: string, extensions: Extension = []): EditorView {
  view?.destroy()
  view = new EditorView({ parent: document.body, state: markedState(marked, [history(), extensions]) })
  return view
}

// Runs an operation on a marked text and answers the marked result.
function run(command: Command, marked: string, extensions: Extension = []): string {
  const editor = viewOf(marked, extensions)
  command(editor)
  return showMarked(editor.state)
}

describe('editing operations', () => {
  it.each([
    ['three cursors copy their lines below', 'a|b\n-\nc|d\n-\ne|f', 'ab\na|b\n-\ncd\nc|d\n-\nef\ne|f'],
    ['a selection is written twice, the copy selected', 'x<abc>y', 'xabc<abc>y'],
    ['a cursor among selections copies its line, same column', 'a|b\n<cd>', 'ab\na|b\ncd<cd>'],
  ])('duplicate: %s', (_, before, after) => {
    expect(run(duplicate, before)).toBe(after)
  })

  it.each([
    ['an opening parenthesis meets its closing one', 'call(|\n)', 'call(|)'],
    ['two texts keep one space between them', 'one  |\n   two', 'one| two'],
    ['a blank line goes without a space', '|\nnext', '|next'],
    ['a range joins every line it covers', '<a\nb\nc>', '<a b c>'],
    ['the last line joins nothing', 'a\nb|', 'a\nb|'],
  ])('join lines: %s', (_, before, after) => {
    expect(run(joinLines, before)).toBe(after)
  })

  it.each([
    ['a word at the cursor becomes upper case, selected', 'say he|llo', 'say <HELLO>'],
    ['upper case becomes lower case', '<ABC>', '<abc>'],
    ['mixed case becomes upper case', '<aBc>', '<ABC>'],
    ['a cursor beside no word stays', '(|)', '(|)'],
  ])('toggle case: %s', (_, before, after) => {
    expect(run(toggleCase, before)).toBe(after)
  })

  it('starts a line above with the line’s own indentation', () => {
    expect(run(startNewLineBefore, 'x\n    ab|c')).toBe('x\n    |\n    abc')
  })

  it('comments a line and moves down, so repeated use comments the next lines', () => {
    const editor = viewOf('|one\ntwo\nthree', javascript())
    commentLine(editor)
    commentLine(editor)
    expect(editor.state.doc.toString()).toBe('// one\n// two\nthree')
    expect(editor.state.doc.lineAt(editor.state.selection.main.head).number).toBe(3)
    const selected = viewOf('<one>\ntwo', javascript())
    commentLine(selected)
    expect(showMarked(selected.state)).toBe('// <one>\ntwo')
  })

  it.each([
    ['three empty cursors get 1, 2 and 3', '|\n|\n|', undefined, undefined, '<1>\n<2>\n<3>'],
    ['a padded number in the first range sets start and width', 'v<ab007> <x> <y>', undefined, undefined, 'v<ab007> <008> <009>'],
    ['a given start and step', '| | |', 10, 5, '<10> <15> <20>'],
    ['the number inside a range is replaced, the rest kept', '<id-3a> <id-9b>', 7, 1, '<id7a> <id8b>'],
  ])('numbering: %s', (_, before, start, step, after) => {
    const editor = viewOf(before)
    numberSelections(editor, start, step)
    expect(showMarked(editor.state)).toBe(after)
  })

  it.each([
    ['1405', { start: 1405, step: 1 }],
    [' 10, 5 ', { start: 10, step: 5 }],
    ['-3;2', { start: -3, step: 2 }],
    ['7 -1', { start: 7, step: -1 }],
    ['ten', null],
    ['1,', null],
  ])('reads the numbering answer %j', (answer, parsed) => {
    expect(parseNumbering(answer)).toEqual(parsed)
  })

  it('finds a number with its padding', () => {
    expect(findNumber('ab007')).toEqual({ value: 7, width: 3, at: 2, len: 3 })
    expect(findNumber('x-12')).toEqual({ value: -12, width: 0, at: 1, len: 3 })
    expect(findNumber('none')).toBeNull()
  })

  it.each([
    [0, 1, 0],
    [2, 99, 5],
    [9, 2, 4],
  ])('go to line %i column %i', (line, col, pos) => {
    const editor = viewOf('ab\ncd')
    goToLine(editor, line, col)
    expect(editor.state.selection.main.head).toBe(pos)
  })

  it('folds to a level: 1 folds the top blocks, 2 those directly inside and leaves the top open', () => {
    const text = 'function a() {\n  if (x) {\n    y()\n  }\n}\nfunction b() {\n  return 1\n}\n'
    const folded = (level: number) => {
      const editor = viewOf(text, [javascript(), codeFolding()])
      foldLevel(level)(editor)
      const out: string[] = []
      foldedRanges(editor.state).between(0, editor.state.doc.length, (from) => {
        out.push(editor.state.doc.lineAt(from).text.trim())
      })
      return out
    }
    expect(folded(1)).toEqual(['function a() {', 'function b() {'])
    expect(folded(2)).toEqual(['if (x) {'])
  })
})

describe('clipboard history', () => {
  it('keeps one entry per text, newest first, at most 30', () => {
    recordClipboard('a')
    recordClipboard('b')
    recordClipboard('a')
    expect([...clipboardHistory]).toEqual(['a', 'b'])
    for (let i = 0; i < 31; i++) recordClipboard(`t${i}`)
    expect(clipboardHistory).toHaveLength(30)
    expect(clipboardHistory[0]).toBe('t30')
    expect(clipboardHistory).not.toContain('t0')
    recordClipboard('')
    recordClipboard('x'.repeat(1_000_001))
    expect(clipboardHistory[0]).toBe('t30')
  })

  it.each([
    ['the selected texts joined by line breaks', '<ab> c <de>', 'ab\nde'],
    ['whole lines of empty cursors', 'one|\ntwo|', 'one\ntwo\n'],
  ])('a copy takes %s', (_, marked, copied) => {
    expect(copiedText(markedState(marked))).toBe(copied)
  })
})

describe('close tag', () => {
  it.each([
    ['the innermost open element', '<div><p>text', '', ['div', 'p']],
    ['a closing tag after the caret that is not the innermost one does not count', '<div><p>text', '</div>', ['div', 'p']],
    ['void elements never stay open', '<div><br><img src="a>b">', '', ['div']],
    ['a closing tag closes what was opened after its element', '<ul><li>one</ul>', '', []],
    ['tags in comments and CDATA do not count', '<div><!-- <p> --><![CDATA[<b>]]>', '', ['div']],
    ['letter case counts', '<Div>x</div>', '', ['Div']],
    ['closing tags right after the caret close their elements', '<a><b>', ' </b>', ['a']],
    ['self-closing tags never stay open', '<a><c/>', '', ['a']],
    ['a "<" that opens no tag is passed over', '<p>for (i<n; i<n;) x', '', ['p']],
  ])('%s', (_, before, after, open) => {
    expect(openTags(before, after)).toEqual(open)
  })

  // Each of these once scanned to the end from every "<": a second or more at this size.
  it.each([['comparisons', 'i<n;'], ['quotes never closed', '<a "'], ['attributes never ended', '<a b']])(
    'text full of %s is read in one pass',
    (_, unit) => {
      expect(openTags('<div>' + unit.repeat(50_000), '')).toEqual(['div'])
    },
    1000,
  )

  // Markup holds the marks' own characters: these states are built by position.
  function markupView(doc: string, cursors: number[], main: number): EditorView {
    view?.destroy()
    const selection = EditorSelection.create(cursors.map((at) => EditorSelection.cursor(at)), main)
    view = new EditorView({
      parent: document.body,
      state: EditorState.create({ doc, selection, extensions: [history(), EditorState.allowMultipleSelections.of(true)] }),
    })
    return view
  }

  it('writes at the main caret only and leaves one caret; nothing open does nothing', () => {
    const editor = markupView('<div><p>ab', [9, 10], 0)
    expect(closeTagCommand(editor)).toBe(true)
    expect(editor.state.doc.toString()).toBe('<div><p>a</p>b')
    expect(editor.state.selection.ranges.map((r) => r.head)).toEqual([13])
    expect(closeTagCommand(markupView('plain', [5], 0))).toBe(false)
  })

  it('undo takes the closing tag back', () => {
    const editor = markupView('<b>x', [4], 0)
    closeTagCommand(editor)
    undo(editor)
    expect(editor.state.doc.toString()).toBe('<b>x')
  })
})
