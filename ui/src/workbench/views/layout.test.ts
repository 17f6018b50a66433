import { describe, expect, it } from 'vitest'
import { bottomToolHeight, consultSplit, dragDivider, leftToolWidth, rootColor, stripState, toggleMark } from './layout'

describe('window sizes', () => {
  it('a divider moves only its pair and keeps 0.1 for each', () => {
    const cases: [number, number[]][] = [
      [0.1, [0.2, 0.4, 0.4]],
      [-0.5, [0.2, 0.1, 0.7]],
      [0.9, [0.2, 0.7, 0.1]],
    ]
    for (const [delta, expected] of cases) {
      const got = dragDivider([0.2, 0.3, 0.5], 1, 0.3, 0.5, delta)
      got.forEach((v, i) => expect(v).toBeCloseTo(expected[i]))
    }
  })

  it.each([
    // start, dx, window width, consultation open, expected
    [300, 700, 1600, false, 800],
    [300, 900, 1600, true, 1200],
    [300, 900, 1000, true, 800],
    [300, -500, 1600, false, 160],
  ])('left tool window %i + %i in %i (consult %s) -> %i', (start, dx, width, consult, expected) => {
    expect(leftToolWidth(start, dx, width, consult)).toBe(expected)
  })

  it('bottom panel height and consultation split are clamped', () => {
    expect(bottomToolHeight(240, -2000, 900)).toBe(740)
    expect(bottomToolHeight(240, 500, 900)).toBe(80)
    expect(bottomToolHeight(240, -10, 900)).toBe(250)
    expect(consultSplit(10, 0, 100)).toBe(0.15)
    expect(consultSplit(95, 0, 100)).toBe(0.85)
    expect(consultSplit(60, 10, 100)).toBeCloseTo(0.5)
  })
})

describe('tab bar', () => {
  it('overflow and ends allow one pixel of slack', () => {
    expect(stripState(0, 500, 501)).toEqual({ overflows: false, atStart: true, atEnd: true })
    expect(stripState(10, 500, 700)).toEqual({ overflows: true, atStart: false, atEnd: false })
    expect(stripState(199, 500, 700).atEnd).toBe(true)
  })

  it('keeps the last two comparison marks', () => {
    let marks: string[] = []
    for (const id of ['a', 'b', 'c']) marks = toggleMark(marks, id)
    expect(marks).toEqual(['b', 'c'])
    expect(toggleMark(marks, 'b')).toEqual(['c'])
  })

  it('root badges cycle through five colours', () => {
    expect([0, 1, 5].map(rootColor)).toEqual(['#4a9eff', '#e8a33d', '#4a9eff'])
  })
})
