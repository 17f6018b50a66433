// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest'

import { hoverText, signatureText } from './info'
import { lineEdits, workspaceEditFiles } from './rename'

const range = (line: number, from: number, to: number, endLine = line) => ({ start: { line, character: from }, end: { line: endLine, character: to } })

describe('hover text', () => {
  it.each([
    [{ contents: { kind: 'plaintext', value: 'greet()\n\nSays hello.' } }, 'greet()\n\nSays hello.'],
    [{ contents: { kind: 'markdown', value: '```python\ngreet()\n```\nSays hello.' } }, 'greet()\nSays hello.'],
    [{ contents: ['plain', { language: 'python', value: 'def f()' }, ''] }, 'plain\n\ndef f()'],
    [{ contents: [] }, ''],
    [null, ''],
  ])('%j gives its text', (result, text) => {
    expect(hoverText(result)).toBe(text)
  })
})

describe('signature text', () => {
  it.each([
    // The active parameter by offsets, by its label, by the signature's own index, or none.
    [{ signatures: [{ label: 'f(a, b)', parameters: [{ label: [2, 3] }, { label: [5, 6] }] }], activeParameter: 1 }, 'f(a, b)', [5, 6]],
    [{ signatures: [{ label: 'area(a, b)', parameters: [{ label: 'a' }, { label: 'b' }] }], activeParameter: 0 }, 'area(a, b)', [5, 6]],
    [{ signatures: [{ label: 'x()' }, { label: 'g(q)', parameters: [{ label: 'q' }], activeParameter: 0 }], activeSignature: 1 }, 'g(q)', [2, 3]],
    [{ signatures: [{ label: 'f(a)', parameters: [{ label: [2, 99] }] }], activeParameter: 0 }, 'f(a)', undefined],
  ])('%j', (result, text, active) => {
    expect(signatureText(result)).toEqual(active ? { text, active } : { text })
  })

  it('answers nothing without signatures', () => {
    expect(signatureText({ signatures: [] })).toBeNull()
    expect(signatureText(null)).toBeNull()
  })
})

describe('workspace edits', () => {
  it('reads both forms and counts file operations it does not make', () => {
    const edit = { range: range(0, 0, 3), newText: 'new' }
    expect(workspaceEditFiles({ changes: { 'file:///p/a.py': [edit], 'untitled:x': [edit] } })).toEqual({
      files: new Map([['/p/a.py', [edit]]]),
      unsupported: 1,
    })
    const both = workspaceEditFiles({
      documentChanges: [
        { textDocument: { uri: 'file:///p/a%20b.py', version: 3 }, edits: [edit, { bad: 1 }] },
        { kind: 'rename', oldUri: 'file:///p/a.py', newUri: 'file:///p/b.py' },
      ],
      changes: { 'file:///p/ignored.py': [edit] },
    })
    expect(both).toEqual({ files: new Map([['/p/a b.py', [edit]]]), unsupported: 1 })
    expect(workspaceEditFiles(null)).toEqual({ files: new Map(), unsupported: 0 })
  })

  it('turns edits into one-line edits with the text they replace', () => {
    const lines = ['def greet():', '    return greet', '']
    expect(lineEdits(lines, [{ range: range(0, 4, 9), newText: 'hello' }, { range: range(1, 11, 16), newText: 'hi' }])).toEqual([
      { line: 1, from: 4, to: 9, old: 'greet', new: 'hello' },
      { line: 2, from: 11, to: 16, old: 'greet', new: 'hi' },
    ])
    // The whole file's new text, as some servers answer a rename: only what differs, per line.
    expect(lineEdits(lines, [{ range: range(0, 0, 0, 3), newText: 'def hello():\n    return hello\n' }])).toEqual([
      { line: 1, from: 4, to: 9, old: 'greet', new: 'hello' },
      { line: 2, from: 11, to: 16, old: 'greet', new: 'hello' },
    ])
    // A change of the line count is fine on one line, not across lines; overlaps are refused.
    expect(lineEdits(lines, [{ range: range(0, 0, 0), newText: '# x\n' }])).toEqual([{ line: 1, from: 0, to: 0, old: '', new: '# x\n' }])
    expect(lineEdits(lines, [{ range: range(0, 4, 2, 1), newText: 'x' }])).toBeNull()
    expect(lineEdits(lines, [{ range: range(0, 0, 5), newText: 'a' }, { range: range(0, 3, 8), newText: 'b' }])).toBeNull()
  })
})
