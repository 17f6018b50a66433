import { describe, expect, it } from 'vitest'
import { fileKind } from './fileKind'

import { dragPosition, thumbGeometry, trackPress } from './scrollbar'
import { symbolFontSize, symbolStyle } from './symbols'

describe('scrollbar geometry', () => {
  it.each([
    // track, position, size -> length, offset
    [600, 0, 0.001, 24, 0],
    [600, 1, 0.001, 24, 576],
    [600, 0.5, 0.5, 300, 150],
    [600, 2, 5, 600, 0],
    [600, -1, 0.25, 150, 0],
  ])('track %d at %d with size %d', (track, position, size, length, offset) => {
    const g = thumbGeometry(track, position, size)
    expect(g.length).toBe(length)
    expect(g.offset).toBe(offset)
  })

  it('drags and presses', () => {
    const g = thumbGeometry(600, 0, 0.001)
    expect(dragPosition(0, 288, g)).toBe(0.5)
    expect(dragPosition(0.9, 1000, g)).toBe(1)
    const mid = thumbGeometry(600, 0.5, 0.5)
    expect(trackPress(100, mid)).toEqual({ page: -1 })
    expect(trackPress(500, mid)).toEqual({ page: 1 })
    expect(trackPress(300, mid)).toEqual({ seek: 0.5 })
  })
})

describe('symbol icons', () => {
  it('letters, colours and the unknown kind', () => {
    expect(symbolStyle('class')).toEqual({ letter: 'C', color: '#3d8fd6', shape: 'soft' })
    expect(symbolStyle('method').shape).toBe('round')
    expect(symbolStyle('no-such-kind')).toEqual(symbolStyle('variable'))
    expect(symbolStyle('toString')).toEqual(symbolStyle('variable'))
    expect(symbolFontSize(24)).toBe(16)
  })
})

describe('file icons', () => {
  it('chooses by the extension in any case, then by the language, and labels other code', () => {
    const cases: [string, string | null, ReturnType<typeof fileKind>][] = [
      ['PHOTO.JPG', null, { glyph: 'image', label: null }],
      ['site.tar.gz', null, { glyph: 'archive', label: null }],
      ['composer.json', 'json', { glyph: 'data', label: null }],
      ['deploy.sh', 'shell', { glyph: 'script', label: null }],
      ['notes.md', 'markdown', { glyph: 'text', label: null }],
      ['index.php', 'php', { glyph: 'code', label: 'PHP' }],
      ['Widget.svelte', null, { glyph: 'code', label: 'SVEL' }],
      ['Makefile', 'makefile', { glyph: 'code', label: null }],
      ['.env', null, { glyph: 'text', label: null }],
      ['README', 'plaintext', { glyph: 'text', label: null }],
    ]
    for (const [name, language, expected] of cases) expect(fileKind(name, language), name).toEqual(expected)
  })
})
