import { describe, expect, it } from 'vitest'
import { chatBody, chatPath, readLine, splitArguments } from './chat'
import { clampWidth } from './state'

describe('the chat wire formats', () => {
  it('builds each style of request', () => {
    expect(chatPath('anthropic')).toBe('messages')
    expect(chatPath('custom:x')).toBe('chat/completions')
    expect(chatBody('anthropic', 'm', [{ role: 'user', text: 'hi' }])).toEqual({
      model: 'm', max_tokens: 4096, stream: true, messages: [{ role: 'user', content: 'hi' }],
    })
    expect(chatBody('openai', 'g', [])).toEqual({ model: 'g', stream: true, stream_options: { include_usage: true }, messages: [] })
  })

  it('reads the text and the errors of streamed lines', () => {
    const cases: Array<[string, unknown]> = [
      ['{"type":"content_block_delta","delta":{"type":"text_delta","text":"Olá"}}', { text: 'Olá' }],
      ['{"choices":[{"delta":{"content":"x"}}]}', { text: 'x' }],
      ['{"choices":[],"usage":{"total_tokens":3}}', null],
      ['{"type":"error","error":{"message":"overloaded"}}', { error: 'overloaded' }],
      ['{"error":"bad"}', { error: 'bad' }],
      ['[DONE]', null],
      ['not json', null],
      ['{"type":"message_start"}', null],
    ]
    for (const [line, expected] of cases) expect(readLine(line)).toEqual(expected)
  })

  it('splits typed arguments and keeps the panel width in bounds', () => {
    expect(splitArguments(`-p "a b" 'c d' e`)).toEqual(['-p', 'a b', 'c d', 'e'])
    expect([clampWidth(10), clampWidth(5000), clampWidth('x'), clampWidth(500.4)]).toEqual([340, 1400, 440, 500])
  })
})
