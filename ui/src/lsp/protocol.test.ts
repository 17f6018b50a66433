import { Text } from '@codemirror/state'
import { describe, expect, it } from 'vitest'
import { completionItems, definitionPlaces, insertionOf, offsetOf, pathToUri, positionOf, uriToPath } from './protocol'

describe('language-server protocol pieces', () => {
  it('turns paths and file addresses into each other', () => {
    const cases: [string, string][] = [
      ['/home/a/b.c', 'file:///home/a/b.c'],
      ['/p/with space/é#.py', 'file:///p/with%20space/%C3%A9%23.py'],
      ['/odd\\name', 'file:///odd%5Cname'],
    ]
    for (const [path, uri] of cases) {
      expect(pathToUri(path)).toBe(uri)
      expect(uriToPath(uri)).toBe(path)
    }
    expect(uriToPath('file://localhost/x')).toBe('/x')
    expect(uriToPath('file://server/share/x')).toBe('//server/share/x')
    expect(uriToPath('https://x/y')).toBeNull()
    expect(uriToPath('file:///bad%E0')).toBeNull()
    // A name's byte outside UTF-8 is addressed as that byte.
    expect(pathToUri('/srv/caf\udce9 \ud83d\ude00.txt')).toBe('file:///srv/caf%E9%20%F0%9F%98%80.txt')
  })

  it('maps positions within the text, clamped', () => {
    const doc = Text.of(['ab', 'cdé', ''])
    expect(offsetOf(doc, { line: 1, character: 2 })).toBe(5)
    expect(offsetOf(doc, { line: 1, character: 99 })).toBe(6)
    expect(offsetOf(doc, { line: 9, character: 0 })).toBe(doc.length)
    expect(positionOf(doc, 5)).toEqual({ line: 1, character: 2 })
  })

  it('reads every form of a definition answer', () => {
    const range = { start: { line: 1, character: 2 }, end: { line: 1, character: 5 } }
    expect(definitionPlaces(null)).toEqual([])
    expect(definitionPlaces({ uri: 'file:///a', range })).toEqual([{ uri: 'file:///a', range }])
    expect(definitionPlaces([{ targetUri: 'file:///b', targetRange: range, targetSelectionRange: range }])).toEqual([
      { uri: 'file:///b', range },
    ])
  })

  it('reads completion items and what they insert', () => {
    expect(completionItems({ items: [{ label: 'a' }, { nolabel: 1 }] })).toEqual([{ label: 'a' }])
    expect(completionItems([{ label: 'b' }])).toEqual([{ label: 'b' }])
    expect(insertionOf({ label: 'f', insertText: 'f(${1:x}, $2)$0', insertTextFormat: 2 })).toBe('f(x, )')
    expect(insertionOf({ label: 'g', textEdit: { newText: 'gg' } })).toBe('gg')
    expect(insertionOf({ label: 'h' })).toBe('h')
  })
})
