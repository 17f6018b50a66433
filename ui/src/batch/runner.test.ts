import { describe, expect, it } from 'vitest'
import { formatDuration, merge, stripPrompt } from './runner'

describe('reading a step back from the screen', () => {
  it('joins an early snapshot with the text read at the end', () => {
    const cases: [string, boolean, string, boolean, string][] = [
      ['a\nb', false, 'a\nb\nc', false, 'a\nb\nc'],
      ['a\nb\nc', false, 'a\nb', false, 'a\nb\nc'],
      ['1\n2\n3', false, '3\n4', true, '1\n2\n3\n4'],
      ['old', false, 'new', true, 'old\nnew'],
      ['old', false, 'new', false, 'new'],
    ]
    for (const [a, ac, b, bc, want] of cases) expect(merge({ text: a, cut: ac }, { text: b, cut: bc }).text).toBe(want)
  })

  it('drops the prompt lines at the end of an output', () => {
    const shape = { head: 'roo', suffix: '# ', above: '' }
    expect(stripPrompt('out\nroot@vm:~# \n', shape)).toBe('out')
    expect(stripPrompt('out\n\n', { head: '', suffix: '$ ', above: '' })).toBe('out')
    expect(stripPrompt('line\nuser@h ~/x\n$', { head: '', suffix: '$ ', above: 'user@h' })).toBe('line')
  })

  it('formats durations', () => {
    expect(formatDuration(12400)).toBe('12,4 s')
    expect(formatDuration(125000)).toBe('2min05s')
  })
})
