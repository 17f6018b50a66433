import { describe, expect, it } from 'vitest'
import { AnswerReader, chatBody, chatPath, chatSystem, imageBody, imageName, readLine, refusedForTools, splitArguments, type ChatMessage } from './chat'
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

  it('carries the system text, the tools and a tool round in each style', () => {
    const tools = [{ name: 'list_tabs', description: 'The open tabs.', schema: { type: 'object', properties: {} } }]
    const talk: ChatMessage[] = [
      { role: 'user', text: 'Which tabs?' },
      { role: 'assistant', text: 'Looking.', calls: [{ id: 't1', name: 'list_tabs', input: {} }] },
      { role: 'user', text: '', results: [{ id: 't1', content: '[]' }, { id: 't2', content: 'no', error: true }] },
    ]
    expect(chatBody('anthropic', 'm', talk, 'Be brief.', tools)).toEqual({
      model: 'm', max_tokens: 4096, stream: true, system: 'Be brief.',
      tools: [{ name: 'list_tabs', description: 'The open tabs.', input_schema: { type: 'object', properties: {} } }],
      messages: [
        { role: 'user', content: 'Which tabs?' },
        { role: 'assistant', content: [{ type: 'text', text: 'Looking.' }, { type: 'tool_use', id: 't1', name: 'list_tabs', input: {} }] },
        { role: 'user', content: [
          { type: 'tool_result', tool_use_id: 't1', content: '[]' },
          { type: 'tool_result', tool_use_id: 't2', content: 'no', is_error: true },
        ] },
      ],
    })
    expect(chatBody('custom:x', 'g', talk, 'Be brief.', tools)).toEqual({
      model: 'g', stream: true, stream_options: { include_usage: true },
      messages: [
        { role: 'system', content: 'Be brief.' },
        { role: 'user', content: 'Which tabs?' },
        { role: 'assistant', content: 'Looking.', tool_calls: [{ id: 't1', type: 'function', function: { name: 'list_tabs', arguments: '{}' } }] },
        { role: 'tool', tool_call_id: 't1', content: '[]' },
        { role: 'tool', tool_call_id: 't2', content: 'no' },
      ],
      tools: [{ type: 'function', function: { name: 'list_tabs', description: 'The open tabs.', parameters: { type: 'object', properties: {} } } }],
    })
    const system = chatSystem(['/work/shop'], '/work/shop/a.php', true)
    expect(system).toMatch(/Uvo Rudi/)
    expect(system).toMatch(/\/work\/shop\./)
    expect(system).toMatch(/a\.php/)
    expect(chatSystem([], null, false)).not.toMatch(/tools/)
  })

  it('gathers tool calls whose input arrives in pieces', () => {
    const anthropic = new AnswerReader()
    for (const line of [
      '{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Let me see."}}',
      '{"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"tu1","name":"read_file","input":{}}}',
      '{"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\\"path\\": \\"a."}}',
      '{"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"php\\"}"}}',
    ]) anthropic.feed(line)
    expect(anthropic.text).toBe('Let me see.')
    expect(anthropic.toolCalls()).toEqual([{ id: 'tu1', name: 'read_file', input: { path: 'a.php' } }])

    const openai = new AnswerReader()
    for (const line of [
      '{"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"list_tabs","arguments":""}}]}}]}',
      '{"choices":[{"delta":{"tool_calls":[{"index":1,"id":"c2","function":{"name":"read_file","arguments":"{\\"pa"}}]}}]}',
      '{"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"th\\":\\"b\\"}"}}]}}]}',
      '{"choices":[{"delta":{"tool_calls":[{"index":2,"id":"c3","function":{"name":"x","arguments":"{broken"}}]}}]}',
      '[DONE]',
    ]) openai.feed(line)
    expect(openai.toolCalls()).toEqual([
      { id: 'c1', name: 'list_tabs', input: {} },
      { id: 'c2', name: 'read_file', input: { path: 'b' } },
      { id: 'c3', name: 'x', input: {} },
    ])
    expect(openai.error).toBeNull()
  })

  it('builds image requests and names their files', () => {
    expect(imageBody('gpt-image-1', 'a cat', '')).toEqual({ model: 'gpt-image-1', prompt: 'a cat', n: 1 })
    expect(imageBody('DALL-E-3', 'a cat', '1024x1024')).toEqual({ model: 'DALL-E-3', prompt: 'a cat', n: 1, size: '1024x1024', response_format: 'b64_json' })
    const when = new Date(2026, 0, 2, 3, 4, 5)
    expect(imageName(when, 'Um gato  açúcar!')).toBe('2026-01-02_03-04-05_um-gato-acucar')
    expect(imageName(when, '!!!')).toBe('2026-01-02_03-04-05')
    expect(imageName(when, 'x'.repeat(60)).length).toBe('2026-01-02_03-04-05_'.length + 40)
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

  it('reads an answer that was not streamed, in either style, and knows an answer it cannot read', () => {
    const openai = new AnswerReader()
    openai.feed(JSON.stringify({ choices: [{ message: { content: 'Whole.', tool_calls: [{ id: 'c1', function: { name: 'list_tabs', arguments: '{"a":1}' } }] } }] }))
    expect(openai.text).toBe('Whole.')
    expect(openai.toolCalls()).toEqual([{ id: 'c1', name: 'list_tabs', input: { a: 1 } }])
    const anthropic = new AnswerReader()
    anthropic.feed(JSON.stringify({ type: 'message', content: [{ type: 'text', text: 'A' }, { type: 'tool_use', id: 't', name: 'read', input: { p: 2 } }, { type: 'text', text: 'B' }] }))
    expect(anthropic.text).toBe('AB')
    expect(anthropic.toolCalls()).toEqual([{ id: 't', name: 'read', input: { p: 2 } }])
    const unreadable = new AnswerReader()
    for (const line of ['not json', '{"object":"chat.completion.chunk","choices":[{"delta":{"role":"assistant"}}]}', '[DONE]']) unreadable.feed(line)
    expect(unreadable.empty).toBe(true)
    expect(openai.empty).toBe(false)
  })

  it.each([
    [{ rudi: 'agent.api.refused', message: 'tools are not supported', detail: 'HTTP 400: tools are not supported' }, true],
    [{ rudi: 'agent.api.refused', message: 'Unrecognized request argument: tool_choice', detail: 'HTTP 422: x' }, true],
    [{ rudi: 'agent.api.refused', message: 'tool handler crashed', detail: 'HTTP 500: tool handler crashed' }, false],
    [{ rudi: 'agent.api.refused', message: 'model not found', detail: 'HTTP 404: model not found' }, false],
    [{ rudi: 'agent.api.limit', message: 'too many tools', detail: 'HTTP 429: too many tools' }, false],
  ])('asks again without tools only when the tools were refused: %j', (error, again) => {
    expect(refusedForTools(error)).toBe(again)
  })

  it('splits typed arguments and keeps the panel width in bounds', () => {
    expect(splitArguments(`-p "a b" 'c d' e`)).toEqual(['-p', 'a b', 'c d', 'e'])
    expect([clampWidth(10), clampWidth(5000), clampWidth('x'), clampWidth(500.4)]).toEqual([340, 1400, 440, 500])
  })
})
