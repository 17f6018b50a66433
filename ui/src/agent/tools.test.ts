import { describe, expect, it } from 'vitest'
import { antigravitySignIn, claudeSignIn, codexSignIn, geminiSignIn } from './tools'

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
