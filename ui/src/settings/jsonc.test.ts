import { describe, expect, it } from 'vitest'

import { formatSettingValue, parseJsonc, removeJsoncKey, setJsoncKey, topLevelProps } from './jsonc'

describe('parseJsonc', () => {
  it.each([
    ['{"a": 1, // note\n}', { a: 1 }],
    ['\ufeff{"a": [1, 2,],}', { a: [1, 2] }],
    ['{"a": 1, /* c */ }', { a: 1 }],
    ['{"a": "x // not a comment", "b": "/* nor */"}', { a: 'x // not a comment', b: '/* nor */' }],
    ['{"a": "\\"quoted, }\\"",}', { a: '"quoted, }"' }],
    ['{"a": 1, "a": 2}', { a: 2 }],
    ['/*/ still a comment */ {"k": "/*/"}', { k: '/*/' }],
  ])('reads %j', (text, value) => {
    expect(parseJsonc(text)).toEqual(value)
  })

  it('fails with the parser message on broken text', () => {
    expect(() => parseJsonc('{"a": }')).toThrow()
  })
})

describe('rewriting one key', () => {
  const stale = 'brought from Sublime Text'

  it('sets a key in an empty object under a comment line', () => {
    expect(setJsoncKey('// mine\n{}\n', 'tab_size', 2)).toBe('// mine\n{\n  "tab_size": 2\n}\n')
  })

  it('writes scalar lists on one line and objects indented', () => {
    expect(formatSettingValue([80, 120])).toBe('[80, 120]')
    expect(formatSettingValue([])).toBe('[]')
    expect(setJsoncKey('{\n}', 'p', [{ name: 'a' }])).toBe('{\n  "p": [\n    {\n      "name": "a"\n    }\n  ]\n}')
  })

  it('rewrites only the last of two occurrences, removes both', () => {
    const text = '{\n  "a": 1,\n  "a": 2\n}'
    expect(setJsoncKey(text, 'a', 3)).toBe('{\n  "a": 1,\n  "a": 3\n}')
    expect(removeJsoncKey(text, 'a')).toBe('{\n}')
  })

  it('drops the import mark only when it is the stale comment', () => {
    const line = '{\n  "font_size": 24, // brought from Sublime Text\n  "x": 1\n}'
    expect(setJsoncKey(line, 'font_size', 14, stale)).toBe('{\n  "font_size": 14,\n  "x": 1\n}')
    expect(setJsoncKey(line, 'font_size', 14, 'trazido do Sublime Text')).toBe(
      '{\n  "font_size": 14, // brought from Sublime Text\n  "x": 1\n}',
    )
  })

  it('appends after a last member followed by comments with the comma on the value', () => {
    const text = '{\n  "a": 1\n  // one\n  // two\n}\n'
    expect(setJsoncKey(text, 'b', true)).toBe('{\n  "a": 1,\n  // one\n  // two\n  "b": true\n}\n')
  })

  it('keeps other members, comments and commas inside strings untouched', () => {
    const text = '{\n  // keep\n  "s": "a, b }",\n  "n": 1 // about n\n}'
    expect(setJsoncKey(text, 'n', 2)).toBe('{\n  // keep\n  "s": "a, b }",\n  "n": 2 // about n\n}')
    expect(removeJsoncKey(text, 's')).toBe('{\n  // keep\n  "n": 1 // about n\n}')
  })

  it.each(['[1]', '{"a" 1}', '{"a": 1', '{"a": }', ''])('finds %j not editable', (text) => {
    expect(topLevelProps(text)).toBeNull()
    expect(setJsoncKey(text, 'k', 1)).toBeNull()
  })
})
