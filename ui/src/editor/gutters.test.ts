// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest'
import { EditorSelection, EditorState } from '@codemirror/state'
import { EditorView } from '@codemirror/view'
import { MemoryTransport, shell } from '../shell'
import type { TextDocument } from '../workbench/model/types'
import {
  bookmarkField,
  bookmarkGutter,
  bookmarkPositions,
  gitField,
  gitGutter,
  gitLineMarks,
  headText,
  liveConnections,
  nextBookmark,
  previousBookmark,
  refreshGitGutters,
  setBookmarks,
  toggleBookmark,
} from './gutters'
import { documentFacet } from './hooks'

const transport = () => shell().transport as MemoryTransport
const lines = (n: number) => Array.from({ length: n }, (_, i) => `line ${i + 1}`).join('\n')

let view: EditorView | null = null
afterEach(() => {
  view?.destroy()
  view = null
  vi.useRealTimers()
  liveConnections.clear()
})

describe('bookmarks', () => {
  const at = (state: EditorState, line: number) => state.doc.line(line).from
  const withMarks = (marks: number[], cursorLine: number) => {
    let state = EditorState.create({ doc: lines(12), extensions: bookmarkGutter })
    state = state.update({ effects: setBookmarks(marks.map((l) => at(state, l))), selection: EditorSelection.cursor(at(state, cursorLine)) }).state
    view?.destroy()
    view = new EditorView({ parent: document.body, state })
    return view
  }
  const lineOfCursor = (editor: EditorView) => editor.state.doc.lineAt(editor.state.selection.main.head).number

  it.each([
    [nextBookmark, 9, 3],
    [previousBookmark, 9, 3],
    [previousBookmark, 1, 9],
    [nextBookmark, 10, 3],
    [nextBookmark, 4, 9],
  ])('with marks on lines 3 and 9, step %# from line %i goes to line %i', (step, from, to) => {
    const editor = withMarks([3, 9], from)
    expect(step(editor)).toBe(true)
    expect(lineOfCursor(editor)).toBe(to)
  })

  it('toggles the line start of any position of a line, and twice leaves nothing', () => {
    let state = EditorState.create({ doc: 'abc\ndef', extensions: bookmarkGutter })
    state = state.update({ effects: toggleBookmark(5) }).state
    expect(bookmarkPositions(state)).toEqual([4])
    state = state.update({ effects: toggleBookmark(7) }).state
    expect(bookmarkPositions(state)).toEqual([])
  })

  it('sets marks at line starts, merged, within the text; they move with edits', () => {
    let state = EditorState.create({ doc: 'abc\ndef\nghi', extensions: bookmarkGutter })
    state = state.update({ effects: setBookmarks([9, 5, 4, 50, -1]) }).state
    expect(bookmarkPositions(state)).toEqual([4, 8])
    state = state.update({ changes: { from: 0, insert: 'xx\n' } }).state
    expect(bookmarkPositions(state)).toEqual([7, 11])
    expect(bookmarkPositions(EditorState.create({ doc: 'x' }))).toEqual([])
    expect(state.field(bookmarkField).size).toBe(2)
  })

  it('no bookmarks: navigation does nothing', () => {
    expect(nextBookmark(withMarks([], 2))).toBe(false)
  })
})

describe('git line marks', () => {
  it.each([
    ['three lines removed after line 10 mark line 11 deleted', [[10, 3, 10, 0]], 20, [[11, 'deleted']]],
    ['a removal at the very end marks the last line', [[5, 2, 5, 0]], 5, [[5, 'deleted']]],
    ['a line inserted at the top is added', [[0, 0, 0, 1]], 4, [[1, 'added']]],
    ['a changed line is modified', [[2, 1, 2, 1]], 4, [[3, 'modified']]],
    ['marks stay within the text', [[3, 0, 3, 5]], 5, [[4, 'added'], [5, 'added']]],
  ])('%s', (_, hunks, count, marks) => {
    expect([...gitLineMarks(hunks, count).entries()]).toEqual(marks)
  })
})

describe('HEAD texts', () => {
  it('asks git for a local path and the server for a live connection only', async () => {
    transport().on('git_head_text', () => 'committed')
    transport().on('ssh_git_head_text', () => 'remote committed')
    expect(await headText('/w/a.txt')).toBe('committed')
    transport().calls.length = 0
    expect(await headText('ssh://c1/srv/a.txt')).toBeNull()
    expect(transport().calls).toEqual([])
    liveConnections.add('c1')
    expect(await headText('ssh://c1/srv/a.txt')).toBe('remote committed')
    expect(transport().calls.at(-1)?.body).toMatchObject({ id: 'c1', path: '/srv/a.txt' })
  })

  it('a failure is no HEAD text', async () => {
    transport().on('git_head_text', () => {
      throw { rudi: 'io', message: 'no' }
    })
    expect(await headText('/w/a.txt')).toBeNull()
  })
})

describe('the git gutter', () => {
  function documentView(doc: string, path: string | null): EditorView {
    const owner = { path, remote: null, language: 'plaintext' } as unknown as TextDocument
    view = new EditorView({ parent: document.body, state: EditorState.create({ doc, extensions: [gitGutter, documentFacet.of(owner)] }) })
    return view
  }
  const kinds = (editor: EditorView) => {
    const out: string[] = []
    const marks = editor.state.field(gitField)
    for (let cursor = marks.iter(); cursor.value; cursor.next())
      out.push(`${editor.state.doc.lineAt(cursor.from).number}:${(cursor.value as unknown as { kind: string }).kind}`)
    return out
  }

  it('marks the lines that differ from HEAD, once per path until the window is focused again', async () => {
    vi.useFakeTimers()
    let heads = 0
    transport().on('git_head_text', () => (heads++, 'one\ntwo\n'))
    transport().on('diff_hunks', () => [[1, 1, 1, 1], [2, 0, 2, 1]])
    const editor = documentView('one\nTWO\nthree\n', '/w/a.txt')
    await vi.advanceTimersByTimeAsync(400)
    expect(kinds(editor)).toEqual(['2:modified', '3:added'])
    editor.dispatch({ changes: { from: 0, insert: 'x' } })
    await vi.advanceTimersByTimeAsync(500)
    expect(heads).toBe(1)
    refreshGitGutters()
    await vi.advanceTimersByTimeAsync(50)
    expect(heads).toBe(2)
  })

  it('an untitled document shows no marks and asks nothing', async () => {
    vi.useFakeTimers()
    transport().calls.length = 0
    const editor = documentView('x', null)
    await vi.advanceTimersByTimeAsync(400)
    expect(kinds(editor)).toEqual([])
    expect(transport().calls.filter((c) => c.command === 'git_head_text')).toEqual([])
  })
})
