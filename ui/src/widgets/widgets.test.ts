import { describe, expect, it } from 'vitest'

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
