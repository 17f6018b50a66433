// @vitest-environment happy-dom
import { history, historyField, undo } from '@codemirror/commands'
import { EditorState, Text } from '@codemirror/state'
import { describe, expect, it } from 'vitest'

import { historyFits, historyText, replayHistory } from './buffers'
import { stringFingerprint, textFingerprint, treeFingerprint } from './ids'

const lines = (n: number, word = 'line') => Array.from({ length: n }, (_, i) => `${word} ${i} of the text`)

describe('the text fingerprint of a kept undo history', () => {
  it('is the same for a text however its tree was built, and differs for another text', () => {
    const text = lines(5000).join('\n')
    const built = Text.of(text.split('\n'))
    // Edited into shape: its tree shares nodes with the one before and differs in shape.
    let edited = Text.of(lines(5000, 'other').join('\n').split('\n'))
    edited = edited.replace(0, edited.length, built)
    const cases: [string, Text | string][] = [
      ['tree from lines', built],
      ['tree after a replace', edited],
      ['string with CRLF', text.replace(/\n/g, '\r\n')],
    ]
    for (const [name, value] of cases) {
      const fingerprint = typeof value === 'string' ? stringFingerprint(value) : treeFingerprint(value)
      expect(fingerprint, name).toBe(stringFingerprint(text))
    }
    for (const other of [text + 'x', 'x' + text.slice(1), text.replace('line 2500', 'line 2501'), '']) {
      expect(stringFingerprint(other)).not.toBe(stringFingerprint(text))
    }
  })

  it('follows edits anywhere in a large tree', () => {
    let state = EditorState.create({ doc: lines(20000).join('\n') })
    for (const at of [0, 1, 120_000, state.doc.length]) {
      state = state.update({ changes: { from: at, insert: 'a\nb' } }).state
      expect(treeFingerprint(state.doc)).toBe(stringFingerprint(state.doc.toString()))
    }
  })
})

describe('the kept undo history', () => {
  it('writes what the library itself writes, read back as the same history', () => {
    let state = EditorState.create({ doc: lines(300).join('\n'), extensions: history() })
    const texts: string[] = []
    for (let i = 0; i < 5; i++) {
      state = state.update({ changes: { from: i * 40, insert: `edit ${i}` }, annotations: [] }).state
      texts.push(historyText(state)!)
    }
    undo({ state, dispatch: (tr) => (state = tr.state) })
    const record = JSON.parse(historyText(state)!)
    expect(record.v).toBe(2)
    expect(record.hash).toBe(stringFingerprint(state.doc.toString()))
    expect(record.history).toEqual((state.toJSON({ history: historyField }) as { history: unknown }).history)
    // Written again unchanged: the same text.
    expect(historyText(state)).toBe(historyText(state))
    expect(texts[4]).not.toBe(texts[3])
  })

  it('is read back from files of the first format and the second, for their own text only', () => {
    const text = lines(100).join('\n')
    const cases: [string, { v: number; hash: string }, string, boolean][] = [
      ['first format, its text', { v: 1, hash: textFingerprint(text) }, text, true],
      ['first format, another text', { v: 1, hash: textFingerprint(text) }, text + '!', false],
      ['second format, its text', { v: 2, hash: stringFingerprint(text) }, text, true],
      ['second format, another text', { v: 2, hash: stringFingerprint(text) }, text + '!', false],
      ['second hash named first', { v: 1, hash: stringFingerprint(text) }, text, false],
      ['unknown format', { v: 3, hash: stringFingerprint(text) }, text, false],
    ]
    for (const [name, record, against, fits] of cases) expect(historyFits(record, against), name).toBe(fits)
  })
})

describe('the kept undo history replayed from its snapshot and journal', () => {
  const hash = (text: string) => stringFingerprint(text)
  const snapshot = (text: string, done: unknown[]) => JSON.stringify({ v: 2, hash: hash(text), history: { done, undone: [] } })
  const entry = (text: string, from: number, keep: number, add: unknown[]) =>
    JSON.stringify({ hash: hash(text), done: { from, keep, add }, undone: { from: 0, keep: 0, add: [] } })
  const whole = (text: string, done: unknown) => JSON.stringify({ hash: hash(text), whole: { done, undone: [] } })

  it('gives the last state written for the text, and stops at an entry that does not read or fit', () => {
    const cases: [string, string, string[], string, unknown][] = [
      ['snapshot alone', snapshot('a', ['e1']), [], 'a', ['e1']],
      ['an event replaced and one added', snapshot('a', ['e1', 'e2']), [entry('b', 0, 1, ['e2b', 'e3'])], 'b', ['e1', 'e2b', 'e3']],
      ['the oldest trimmed', snapshot('a', ['e1', 'e2']), [entry('b', 1, 1, ['e3'])], 'b', ['e2', 'e3']],
      ['an earlier state fits the text', snapshot('a', ['e1']), [entry('b', 0, 1, ['e2'])], 'a', ['e1']],
      ['a torn entry ends the replay', snapshot('a', ['e1']), [entry('b', 0, 1, ['e2']), '{"hash', entry('c', 0, 2, ['e3'])], 'c', undefined],
      ['an entry past the list ends the replay', snapshot('a', ['e1']), [entry('b', 1, 1, []), entry('b', 0, 1, ['e2'])], 'b', undefined],
      ['nothing fits', snapshot('a', ['e1']), [entry('b', 0, 1, ['e2'])], 'c', undefined],
      ['an unreadable snapshot', '{"v":2', [], 'a', undefined],
      ['a whole entry in place of all before', snapshot('a', ['e1']), [entry('b', 0, 1, ['e2']), whole('c', ['w1'])], 'c', ['w1']],
      ['the text before a whole entry', snapshot('a', ['e1']), [entry('b', 0, 1, ['e2']), whole('c', ['w1'])], 'b', ['e1', 'e2']],
      ['an entry after a whole one', snapshot('a', ['e1']), [whole('c', ['w1']), entry('d', 0, 1, ['w2'])], 'd', ['w1', 'w2']],
      ['a whole entry that does not read', snapshot('a', ['e1']), [whole('c', 'w1'), entry('d', 0, 0, [])], 'd', undefined],
    ]
    for (const [name, kept, journal, text, done] of cases) {
      const value = replayHistory(kept, journal, text) as { done: unknown[] } | undefined
      expect(value?.done, name).toEqual(done)
    }
  })
})
