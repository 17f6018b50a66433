import { describe, expect, it, vi } from 'vitest'

vi.mock('../backend', () => ({ backend: {} }))

const { choiceChanged, countsText, deviceLine, passwordScore, statusItemText, whenText } = await import('./texts')
const { offStatus, syncGroupList } = await import('./store')

const NOW = Date.UTC(2026, 5, 10, 12, 0, 0)
const ago = (seconds: number) => NOW - seconds * 1000

describe('relative sync times', () => {
  it.each([
    [0, 'never'],
    [ago(44), 'just now'],
    [ago(46), '1 minute ago'],
    [ago(3599), '60 minutes ago'],
    [ago(3600), '1 hour ago'],
    [ago(86_399), '24 hours ago'],
    [ago(86_400), 'yesterday'],
    [ago(3 * 86_400), '3 days ago'],
  ])('%s reads %s', (ms, text) => {
    expect(whenText(ms, NOW)).toBe(text)
  })

  it('the status bar stops at hours and names the failure', () => {
    const ok = { ...offStatus(), state: 'ok', last: ago(3 * 86_400) }
    expect(statusItemText(ok, NOW)).toBe('Synced 72 hours ago. Click to see the devices.')
    expect(statusItemText({ ...ok, state: 'error', error: null }, NOW)).toBe('Sync could not finish: ')
    expect(statusItemText({ ...ok, state: 'locked' }, NOW)).toBe('Sync needs the password. Click to type it.')
    // A finished cycle that left another device's file aside says so.
    expect(statusItemText({ ...ok, error: 'the records of “B” could not be read' }, NOW)).toBe(
      'Synced 72 hours ago, but: the records of “B” could not be read',
    )
  })
})

describe('a device line', () => {
  it('names the system, the version, when it was seen and whether it needs the password', () => {
    const d = { id: 'x', name: 'Mac', os: 'macos', app: '1.2.0', seen: ago(120), me: false, stale: true }
    expect(deviceLine(d, NOW)).toBe('macOS · Uvo Rudi 1.2.0 · 2 minutes ago · needs the password again')
    expect(deviceLine({ ...d, os: 'haiku', stale: false }, NOW)).toBe('haiku · Uvo Rudi 1.2.0 · 2 minutes ago')
  })
})

describe('the status view choice', () => {
  const status = { ...offStatus(), state: 'ok', groups: ['settings', 'themes'], deviceName: 'Work' }
  it.each([
    [['themes', 'settings'], 'Work', false],
    [['themes', 'settings'], '  Work ', false],
    [['settings'], 'Work', true],
    [['themes', 'settings'], 'work', true],
  ])('%j with %j changed: %s', (groups, name, changed) => {
    expect(choiceChanged(status, groups, name)).toBe(changed)
  })
})

describe('preview counts', () => {
  it.each([
    [{ keys: 1, servers: 3 }, '3 servers, 1 key'],
    [{ servers: 2 }, '2 servers'],
    [{ secrets: 1, settings: 0, batches: 2000 }, '1 password, 2,000 batches'],
    [{ themes: 1, batches: 1 }, '1 theme, 1 batch'],
    [{}, ''],
    [undefined, ''],
  ])('%j reads "%s"', (member, text) => {
    expect(countsText(member, syncGroupList)).toBe(text)
  })
})

describe('password strength', () => {
  it.each([
    ['', 0],
    ['abcdefg', 0],
    ['abcdefgh', 1],
    ['abcdefghijkl', 2],
    ['Abcdefghijkl', 3],
    ['Abcdefghijk1', 4],
    ['abcdefg!', 2],
    ['abcd efgh ijkl mnop', 3],
    ['ábcdéfgh', 2],
    ['Ab1!', 3],
  ])('"%s" scores %i', (password, score) => {
    expect(passwordScore(password)).toBe(score)
  })
})
