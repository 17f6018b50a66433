// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest'
import { antigravitySignIn, claudeSignIn, codexItemText, codexSignIn, geminiSignIn, limitsText } from './tools'

describe('how the agent tools are signed in', () => {
  it('reads each tool’s own answer', () => {
    const cases: [unknown, unknown][] = [
      [codexSignIn('Logged in using ChatGPT\n', ''), { state: 'in', method: 'ChatGPT', account: null }],
      [codexSignIn('', 'Logged in using an API key'), { state: 'in', method: 'an API key', account: null }],
      [codexSignIn('Not logged in', ''), { state: 'out', method: null, account: null }],
      [claudeSignIn('{"loggedIn": true, "authMethod": "claude.ai", "email": "me@x.test"}'), { state: 'in', method: 'claude.ai', account: 'me@x.test' }],
      [claudeSignIn('{"loggedIn": false}'), { state: 'out', method: null, account: null }],
      [claudeSignIn('{"account": {"email": "a@b"}}'), { state: 'in', method: null, account: 'a@b' }],
      [claudeSignIn('not json'), { state: 'unknown', method: null, account: null }],
      [geminiSignIn({ method: 'API key', account: null }), { state: 'in', method: 'API key', account: null }],
      [geminiSignIn({ method: 'oauth-personal', account: 'g@x' }), { state: 'blocked', method: 'oauth-personal', account: 'g@x' }],
      [geminiSignIn(null), { state: 'out', method: null, account: null }],
      [antigravitySignIn('a@g.test'), { state: 'in', method: 'Google', account: 'a@g.test' }],
      [antigravitySignIn(null), { state: 'out', method: null, account: null }],
    ]
    for (const [got, want] of cases) expect(got).toEqual(want)
  })
})

describe('Codex session logs', () => {
  it('shows messages and tool calls of a followed log, and the limits used', () => {
    const cases: [string, string | null][] = [
      ['{"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"fix it"}]}}', '> fix it'],
      ['{"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"text":"Done"},{"text":"."}]}}', 'Done.'],
      ['{"type":"response_item","payload":{"type":"function_call","name":"shell"}}', '[shell]'],
      ['{"type":"session_meta","payload":{"id":"t1","originator":"uvo-code"}}', null],
      ['not json', null],
    ]
    for (const [line, want] of cases) expect(codexItemText(line)).toBe(want)
    expect(limitsText({ primary: { used_percent: 12.4, window_minutes: 300 }, secondary: { used_percent: 40, window_minutes: 10080 } })).toBe('5 h: 12 % · 7 d: 40 %')
    expect(limitsText({ primary: { used_percent: 3 } })).toBe('3 %')
    expect(limitsText(null)).toBe('')
  })
})
