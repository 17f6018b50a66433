import { describe, expect, it } from 'vitest'
import { detectIndentation } from './indent'

const lines = (...rows: string[]) => rows.join('\n')

describe('detectIndentation', () => {
  it.each<[string, string, ReturnType<typeof detectIndentation>]>([
    ['steps of 2', lines('a {', '  b {', '    c', '  }', '}'), { useTabs: false, size: 2 }],
    ['steps of 4 with blank lines', lines('a', '    b', '', '   ', '        c', 'd'), { useTabs: false, size: 4 }],
    ['more tab lines than space lines', lines('a', '\tb', '\t\tc', '  d'), { useTabs: true, size: 4 }],
    ['only unindented lines', lines('a', 'b', '', 'c'), null],
    ['empty text', '', null],
    ['a tie goes to the smaller step', lines('a', '  b', 'c', '   d'), { useTabs: false, size: 2 }],
    ['the most frequent step wins', lines('a', '   b', 'c', '   d', 'e', '  f'), { useTabs: false, size: 3 }],
    ['steps over 8 are not tallied', lines('a', '          b'), { useTabs: false, size: 4 }],
    ['tab lines leave the previous indentation alone', lines('  a', '\tb', '    c'), { useTabs: false, size: 2 }],
  ])('%s', (_name, text, expected) => {
    expect(detectIndentation(text)).toEqual(expected)
  })

  it('reads only the first 2,000 lines', () => {
    const text = 'a\n'.repeat(2000) + '  b\n    c\n'
    expect(detectIndentation(text)).toBeNull()
  })
})
