// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest'
import { persistentSessionName, shortSessionName } from './persist'

describe('persistent session names', () => {
  it('follow the rules the back end names sessions by', () => {
    const cases: [string, string | null][] = [
      ['build', 'zizuziz_build'],
      ['  build  ', 'zizuziz_build'],
      ['zizuziz_build', 'zizuziz_build'],
      ['my build!', 'zizuziz_my-build'],
      ['zizuziz_a.b', 'zizuziz_a-b'],
      ['café', 'zizuziz_caf'],
      ['***', null],
      ['zizuziz_', null],
      ['a'.repeat(64), 'zizuziz_' + 'a'.repeat(64)],
      ['a'.repeat(65), null],
    ]
    for (const [given, full] of cases) expect(persistentSessionName(given), given).toBe(full)
  })

  it('show without the prefix', () => {
    expect(shortSessionName('zizuziz_build')).toBe('build')
    expect(shortSessionName('other')).toBe('other')
  })
})
