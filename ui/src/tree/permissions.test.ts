import { describe, expect, it } from 'vitest'

import { CLASSES, RIGHTS, fileModeFor, formatMode, modeBit, parseMode, withBit } from './permissions'

describe('typed modes', () => {
  it.each([
    ['644', 0o644],
    ['0755', 0o755],
    [' 600 ', 0o600],
    ['4755', 0o4755],
    ['1777', 0o1777],
    ['7', 0o7],
    ['0', 0],
    ['', null],
    ['8', null],
    ['12345', null],
    ['7a5', null],
    ['-644', null],
    ['0o755', null],
    ['6 44', null],
  ])('%j reads as %s', (text, mode) => {
    expect(parseMode(text)).toBe(mode)
  })

  it.each([
    [0o644, '644'],
    [0o7, '007'],
    [0, '000'],
    [0o4755, '4755'],
    [0o1000, '1000'],
    // A full mode from a listing shows its permission part only.
    [0o100644, '644'],
    [0o40755, '755'],
  ])('%o shows as %s', (mode, text) => {
    expect(formatMode(mode)).toBe(text)
  })

  it('reads back what it shows', () => {
    for (const mode of [0, 0o7, 0o644, 0o755, 0o2775, 0o7777]) expect(parseMode(formatMode(mode))).toBe(mode)
  })
})

describe('boxes', () => {
  it('give each class and right its own bit, the nine covering 0o777', () => {
    const bits = CLASSES.flatMap((_, c) => RIGHTS.map((_, r) => modeBit(c, r)))
    expect(bits.map((b) => b.toString(8))).toEqual(['400', '200', '100', '40', '20', '10', '4', '2', '1'])
    expect(bits.reduce((all, b) => all | b, 0)).toBe(0o777)
  })

  it.each([
    [0o644, 0, 2, true, 0o744],
    [0o755, 1, 2, false, 0o745],
    [0o4755, 2, 0, false, 0o4751],
    [0o2770, 2, 1, true, 0o2772],
    [0o600, 0, 0, true, 0o600],
  ])('%o with box (%i, %i) %s is %o, special bits kept', (mode, klass, right, on, expected) => {
    expect(withBit(mode, modeBit(klass, right), on)).toBe(expected)
  })

  it.each([
    [0o755, 0o644],
    [0o2775, 0o664],
    [0o700, 0o600],
    [0o1777, 0o666],
  ])('a folder of %o gives its files %o by default', (folder, file) => {
    expect(fileModeFor(folder)).toBe(file)
  })
})
