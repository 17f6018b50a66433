// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest'
import { defaultConnection } from '../store'
import { parseLines, profileLine, matchingProfile, type BitviseProfileEntry } from './bulk'

const saved = [{ ...defaultConnection('c1'), host: 'Saved.example', user: 'root', port: 0 }]

describe('bulk lines', () => {
  it('parses names, addresses and problems', () => {
    const text = [
      'only-a-name',
      'word bareword',
      'web root@10.0.0.1',
      'db 10.0.0.2:0',
      'far 10.0.0.3:70000',
      'nouser 10.0.0.4',
      'again root@saved.example',
      'twice ROOT@10.0.0.1',
      'dup root@10.0.0.1',
      'v6 admin@[fe80::1]:2222',
      '# comment',
      '',
    ].join('\r\n')
    const lines = parseLines(text, '', [], saved)
    expect(lines.map((l) => [l.name, l.problem])).toEqual([
      ['only-a-name', 'server'],
      ['word bareword', 'server'],
      ['web', null],
      ['db', 'port'],
      ['far', 'port'],
      ['nouser', 'user'],
      ['again', 'exists'],
      ['twice', null],
      ['dup', 'repeated'],
      ['v6', null],
    ])
    expect(lines[9]).toMatchObject({ host: 'fe80::1', port: 2222, user: 'admin' })
    // The default user fills lines without one.
    expect(parseLines('nouser 10.0.0.4', ' root ', [], saved)[0]).toMatchObject({ user: 'root', problem: null })
  })

  it('writes profile lines and matches them back', () => {
    const p: BitviseProfileEntry = { path: '/p/a.tlp', name: 'a', host: 'fe80::2', port: 22, user: 'u', problem: null }
    expect(profileLine(p)).toBe('a u@[fe80::2]:22')
    expect(profileLine({ ...p, problem: 'obfuscated' })).toBe('a')
    const [line] = parseLines(profileLine(p), '', [p], [])
    expect(matchingProfile(line, [p])).toBe(p)
    const [edited] = parseLines('a u@[fe80::2]:2200', '', [p], [])
    expect(matchingProfile(edited, [p])).toBeUndefined()
    expect(parseLines('a', '', [{ ...p, problem: 'unsupported', host: '' }], [])[0].problem).toBe('server')
  })
})
