import { beforeEach, describe, expect, it, vi } from 'vitest'

const written: string[] = []
vi.mock('../backend', () => ({
  backend: { batchAppendLog: (_folder: unknown, _script: string, _name: string, text: string) => (written.push(text), Promise.resolve('/logs/a.txt')) },
}))

import { defaultConnection, ssh } from '../ssh/store'
import { auditAgentAction } from './log'

// The place line of one audited command in a terminal of the given connection (null: local).
async function placeOf(remote: string | null, session: string): Promise<string> {
  written.length = 0
  await auditAgentAction({ session, client: 'probe' }, {
    kind: 'command', terminal: { key: '2', title: 'web', remote, folder: '/srv' }, input: 'ls',
  })
  const line = written[0].split('\n').find((l) => l.startsWith('['))!
  return line.slice(line.indexOf(' · ') + 3)
}

describe('the audit names the terminal', () => {
  beforeEach(() => {
    ssh.connections = [
      { ...defaultConnection('c1'), name: 'Shop live', user: 'deploy', host: 'shop.example.test', port: 2222 },
      { ...defaultConnection('c2'), name: '', user: 'root', host: '10.0.0.5', port: 22 },
    ]
  })

  const cases: [string | null, string][] = [
    ['c1', 'terminal 2 "web" · Shop live (deploy@shop.example.test:2222) · folder /srv'],
    // A connection without a name goes by its host, as everywhere else.
    ['c2', 'terminal 2 "web" · 10.0.0.5 (root@10.0.0.5:22) · folder /srv'],
    // No saved connection has the id (removed since): the id is all there is.
    ['c9', 'terminal 2 "web" · c9 · folder /srv'],
    [null, 'terminal 2 "web" · this device · folder /srv'],
  ]
  it.each(cases)('%s', async (remote, want) => {
    expect(await placeOf(remote, `s-${remote}`)).toBe(want)
  })
})
