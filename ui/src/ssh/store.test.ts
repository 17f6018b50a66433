// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { toasts } from '../dialogs/toasts'
import { eventually } from '../testing'
import { calls, resetModel, transport } from '../workbench/model/testing'
import {
  answerPrompt,
  connSpec,
  connect,
  connectionStatus,
  defaultConnection,
  disconnect,
  ensureConnected,
  loadConnections,
  onPrompt,
  onPromptWithdrawn,
  onStatus,
  readConnections,
  removeConnection,
  renameGroup,
  saveConnection,
  setReconnectNeed,
  ssh,
  startConnections,
  stopReconnect,
  wakeReconnects,
  writeConnections,
  type SavedConnection,
} from './store'

const entry = (id: string, extra: Partial<SavedConnection> = {}): SavedConnection => ({
  ...defaultConnection(id),
  host: `${id}.example`,
  user: 'deploy',
  ...extra,
})

function resetSsh(list: SavedConnection[] = []): void {
  for (const id of [...ssh.reconnecting]) stopReconnect(id)
  ssh.connections = list
  ssh.status = {}
  ssh.connected.clear()
  ssh.prompts.splice(0)
  setReconnectNeed(() => false)
}

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve()
}

let written: string[] = []

beforeEach(() => {
  resetModel()
  resetSsh()
  written = []
  transport().on('config_write', ({ body }) => {
    written.push((body as { text: string }).text)
    return null
  })
  transport().on('ssh_disconnect', () => null)
  transport().on('ssh_forget_secrets', () => null)
  transport().on('ssh_answer', () => null)
})

afterEach(() => {
  vi.useRealTimers()
})

describe('the connections file', () => {
  it('keeps only entries with a text id and host, laid over the defaults, unknown fields kept', () => {
    const text = JSON.stringify({
      connections: [
        { id: 'a', host: 'a.example', port: 2222, extra: { x: 1 } },
        { id: 'b' },
        { id: 7, host: 'seven' },
        'c',
        { id: 'old', host: 'old.example', user: 'root' },
      ],
    })
    const list = readConnections(text)
    expect(list.map((c) => c.id)).toEqual(['a', 'old'])
    expect(list[0]).toMatchObject({ port: 2222, extra: { x: 1 }, auth: 'password', keepalive: 30 })
    // Written by an older version without these fields.
    expect(list[1]).toMatchObject({ persist: 'auto', agent: true, user: 'root' })
  })

  it.each([['not json'], ['[]'], ['{"connections": 3}'], ['null']])('reads %s as no entries', (text) => {
    expect(readConnections(text)).toEqual([])
  })

  it('writes the list indented by two spaces with one line feed at the end', () => {
    const text = writeConnections([entry('a')])
    expect(text.endsWith('}\n')).toBe(true)
    expect(text.split('\n')[1]).toBe('  "connections": [')
    expect(readConnections(text)).toEqual([entry('a')])
  })

  it('loads an empty list when the file cannot be read, and is loaded all the same', async () => {
    transport().on('config_read', () => {
      throw { rudi: 'io', message: 'gone', detail: null }
    })
    ssh.loaded = false
    await loadConnections()
    expect(ssh.connections).toEqual([])
    expect(ssh.loaded).toBe(true)
  })

  it('puts a failed save of one entry back and hands the failure to the caller', async () => {
    resetSsh([entry('a')])
    transport().on('config_write', () => {
      throw { rudi: 'io', message: 'disk full', detail: null }
    })
    await expect(saveConnection(entry('b'))).rejects.toMatchObject({ message: 'disk full' })
    expect(ssh.connections.map((c) => c.id)).toEqual(['a'])
  })

  it('replaces an entry in place and appends a new one', async () => {
    resetSsh([entry('a'), entry('b')])
    await saveConnection(entry('a', { name: 'renamed' }))
    await saveConnection(entry('c'))
    expect(ssh.connections.map((c) => [c.id, c.name])).toEqual([['a', 'renamed'], ['b', ''], ['c', '']])
    expect(readConnections(written.at(-1)!).map((c) => c.id)).toEqual(['a', 'b', 'c'])
  })

  it('renames a group by its trimmed name and saves only when something changed', async () => {
    resetSsh([entry('a', { group: ' web ' }), entry('b', { group: 'db' })])
    await renameGroup('web', '  front ')
    expect(ssh.connections.map((c) => c.group)).toEqual(['front', 'db'])
    expect(written).toHaveLength(1)
    await renameGroup('nothing', 'x')
    expect(written).toHaveLength(1)
  })

  it('removing a connection clears it as jump host of others and forgets its secrets', async () => {
    resetSsh([entry('j'), entry('t', { jump: 'j' })])
    await removeConnection('j')
    expect(ssh.connections).toEqual([entry('t', { jump: null })])
    await flush()
    expect(calls('ssh_forget_secrets')[0].body).toEqual({ id: 'j', onlyPassword: null })
  })
})

describe('the record sent to connect', () => {
  const depth = (spec: { jump: unknown } | null): number => (spec && spec.jump ? 1 + depth(spec.jump as { jump: unknown }) : 0)

  it('uses the host as name and the defaults for a port or keepalive of 0', () => {
    expect(connSpec(entry('a', { port: 0, keepalive: 0, auth: 'key', keyPath: '~/.ssh/id' }), [])).toEqual({
      id: 'a',
      name: 'a.example',
      host: 'a.example',
      port: 22,
      user: 'deploy',
      auth: 'key',
      keyPath: '~/.ssh/id',
      keepalive: 30,
      jump: null,
      readOnly: false,
    })
  })

  // A chain of `count` connections, c0 going through c1 and so on; the last goes direct.
  const chain = (count: number) => Array.from({ length: count }, (_, i) => entry(`c${i}`, { name: `n${i}`, jump: i + 1 < count ? `c${i + 1}` : null }))
  const hosts = (spec: { host: string; jump: unknown } | null): string[] => (spec ? [spec.host, ...hosts(spec.jump as typeof spec)] : [])

  it.each([
    ['two', 2],
    ['five', 5],
    ['seventeen (sixteen jump hosts)', 17],
  ])('follows a chain of %s connections to its end, hop by hop', (_name, count) => {
    const list = chain(count)
    expect(depth(connSpec(list[0]!, list))).toBe(count - 1)
    expect(hosts(connSpec(list[0]!, list))).toEqual(list.map((c) => c.host))
  })

  it.each([
    ['a connection going through itself', [['a', 'a']], 'The jump hosts of a.example go round in a loop (a.example → a.example), so it was not connected.'],
    ['a loop of two', [['a', 'b'], ['b', 'a']], 'The jump hosts of a.example go round in a loop (a.example → b.example → a.example), so it was not connected.'],
    ['a loop further on', [['a', 'b'], ['b', 'c'], ['c', 'b']], 'The jump hosts of a.example go round in a loop (a.example → b.example → c.example → b.example), so it was not connected.'],
    ['a jump host that is not saved', [['a', 'b'], ['b', 'gone']], 'The jump host of b.example is no longer saved, so it was not connected.'],
  ] as const)('refuses %s, naming the connections', (_name, links, text) => {
    const list = links.map(([id, jump]) => entry(id, { jump }))
    expect(() => connSpec(list[0]!, list)).toThrow(text)
  })

  it('refuses a chain past sixteen jump hosts rather than shortening it', () => {
    const list = chain(18)
    expect(() => connSpec(list[0]!, list)).toThrow(
      `The jump hosts of n0 are more than 16 servers in a row (${list.map((c) => c.name).join(' → ')} → …), so it was not connected.`,
    )
  })

  it('never sends what only the interface uses; the read-only mark goes, for the back end refuses writes too', () => {
    const spec = connSpec(entry('a', { readOnly: true, remotePath: '/srv', group: 'g', color: '#e5534b', favorite: true }), [])
    expect(Object.keys(spec).sort()).toEqual(['auth', 'host', 'id', 'jump', 'keepalive', 'keyPath', 'name', 'port', 'readOnly', 'user'])
    expect(spec.readOnly).toBe(true)
  })
})

describe('connecting', () => {
  it('connects with prompts allowed, keeps the home and the time of the connect', async () => {
    resetSsh([entry('a')])
    transport().on('ssh_connect', () => ({ home: '/home/deploy', hostKey: 'SHA256:x' }))
    expect(await connect('a')).toBe('/home/deploy')
    expect(calls('ssh_connect')[0].body).toEqual({ spec: connSpec(entry('a'), []) })
    expect(connectionStatus('a')).toEqual({ state: 'connected', error: null, home: '/home/deploy' })
    expect(typeof ssh.connections[0]!.last).toBe('number')
    // Connected with a known home: no second connect.
    expect(await connect('a')).toBe('/home/deploy')
    expect(calls('ssh_connect')).toHaveLength(1)
  })

  it.each([
    ['ssh.auth', { rudi: 'ssh.auth', message: 'authentication failed', detail: null }, 'web refused the login of deploy. Check the user and the password (or the key).'],
    ['ssh.connect', { rudi: 'ssh.connect', message: 'could not connect: refused', detail: 'refused' }, 'Could not reach web (a.example): refused'],
    ['ssh.key', { rudi: 'ssh.key', message: 'key: bad', detail: 'bad' }, 'Could not use the key of web: bad'],
    ['another code', { rudi: 'ssh.sftp', message: 'sftp: no subsystem', detail: 'no subsystem' }, 'Problem with the connection to web: sftp: no subsystem'],
  ])('a failed connect with %s shows its sentence for 12 seconds', async (_code, failure, text) => {
    resetSsh([entry('a', { name: 'web' })])
    transport().on('ssh_connect', () => {
      throw failure
    })
    expect(await connect('a')).toBeUndefined()
    expect(connectionStatus('a')).toMatchObject({ state: 'error', error: text })
    expect(toasts.map((t) => [t.text, t.kind, t.timeout, t.key])).toEqual([[text, 'error', 12000, 'ssh-retry-a']])
  })

  it('a jump chain that loops connects nothing and says which connections loop', async () => {
    resetSsh([entry('a', { name: 'web', jump: 'b' }), entry('b', { name: 'gate', jump: 'a' })])
    transport().on('ssh_connect', () => ({ home: '/' }))
    expect(await connect('a')).toBeUndefined()
    const text = 'The jump hosts of web go round in a loop (web → gate → web), so it was not connected. Choose another jump host for one of them.'
    expect(connectionStatus('a')).toMatchObject({ state: 'error', error: text })
    expect(toasts.map((t) => t.text)).toEqual([text])
    expect(calls('ssh_connect')).toEqual([])
  })

  it.each(['ssh.cancelled', 'ssh.hostKeyRejected'])('a connect the user declined (%s) shows nothing and is idle', async (rudi) => {
    resetSsh([entry('a')])
    transport().on('ssh_connect', () => {
      throw { rudi, message: 'x', detail: null }
    })
    await connect('a')
    expect(connectionStatus('a').state).toBe('idle')
    expect(toasts).toEqual([])
  })

  it('a changed host key stays on screen and leads to forgetting the key and connecting again', async () => {
    resetSsh([entry('a', { port: 0 })])
    let answer: unknown = { rudi: 'ssh.hostKeyChanged', message: 'the server key changed: ssh-ed25519 SHA256:n', detail: 'ssh-ed25519 SHA256:n' }
    transport().on('ssh_connect', () => {
      if (answer) throw answer
      return { home: '/root', hostKey: 'SHA256:n' }
    })
    transport().on('ssh_forget_host_key', () => 1)
    await connect('a')
    const toast = toasts[0]!
    expect(toast.timeout).toBe(0)
    expect(toast.text).toContain('ssh-ed25519 SHA256:n')
    answer = null
    toast.actions![0]!.run()
    const { answerNext } = await import('../workbench/model/testing')
    expect(await answerNext('forget')).toBe('Forget the old key of a.example?')
    await flush()
    expect(calls('ssh_forget_host_key')[0].body).toEqual({ host: 'a.example', port: 22 })
    await eventually(() => expect(connectionStatus('a').state).toBe('connected'))
  })

  it('disconnecting asks the back end and leaves the connection idle', async () => {
    resetSsh([entry('a')])
    ssh.connected.add('a')
    await disconnect('a')
    expect(calls('ssh_disconnect')[0].body).toEqual({ id: 'a' })
    expect(ssh.connected.has('a')).toBe(false)
    expect(connectionStatus('a').state).toBe('idle')
  })

  it('a place on a connection that is no longer saved is not connected, and says so', async () => {
    expect(await ensureConnected({ connection: 'gone', name: 'index.php' })).toBe(false)
    expect(toasts[0]).toMatchObject({ kind: 'info', timeout: 6000 })
    expect(toasts[0]!.text).toContain('index.php')
  })
})

describe('status events and the reconnect loop', () => {
  const connectedEntry = (id = 'a') => {
    resetSsh([entry(id, { name: 'web' })])
    ssh.connected.add(id)
    ssh.status[id] = { state: 'connected', error: null, home: '/srv' }
  }

  it('a drop with nothing open on the server only says so, with a way to reconnect', () => {
    connectedEntry()
    onStatus({ id: 'a', status: 'lost' })
    expect(connectionStatus('a').state).toBe('lost')
    expect(ssh.reconnecting.size).toBe(0)
    expect(toasts.map((t) => [t.text, t.kind, t.timeout, t.actions?.map((a) => a.label)])).toEqual([
      ['The connection to web dropped.', 'error', 0, ['Reconnect']],
    ])
  })

  it('"connected" from another window marks the id, "disconnected" makes it idle, a second "lost" does nothing', () => {
    resetSsh([entry('a')])
    onStatus({ id: 'a', status: 'connected' })
    expect(ssh.connected.has('a')).toBe(true)
    expect(connectionStatus('a')).toEqual({ state: 'connected', error: null, home: null })
    onStatus({ id: 'a', status: 'disconnected' })
    expect(connectionStatus('a').state).toBe('idle')
    onStatus({ id: 'a', status: 'lost' })
    expect(toasts).toEqual([])
  })

  it('tries again after 2, 5, 10, 20, 30, 60 and 60 seconds, unattended, and gives up after 15 minutes', async () => {
    vi.useFakeTimers()
    connectedEntry()
    setReconnectNeed((id) => id === 'a')
    const times: number[] = []
    const start = Date.now()
    transport().on('ssh_connect', () => {
      times.push((Date.now() - start) / 1000)
      throw { rudi: 'ssh.connect', message: 'could not connect: refused', detail: 'refused' }
    })
    onStatus({ id: 'a', status: 'lost' })
    expect(connectionStatus('a').state).toBe('reconnecting')
    expect(toasts[0]).toMatchObject({ kind: 'info', timeout: 0, key: 'ssh-retry-a' })
    await vi.advanceTimersByTimeAsync(187_000)
    expect(times).toEqual([2, 7, 17, 37, 67, 127, 187])
    expect(calls('ssh_connect')[0].body).toMatchObject({ spec: { id: 'a', unattended: true } })
    await vi.advanceTimersByTimeAsync(900_000)
    expect(ssh.reconnecting.has('a')).toBe(false)
    expect(connectionStatus('a').state).toBe('lost')
    expect(times.at(-1)! - times.at(-2)!).toBe(60)
    expect(times.at(-1)!).toBeGreaterThan(900)
    expect(toasts.map((t) => [t.text, t.kind])).toEqual([['The connection to web dropped and did not come back in 15 minutes.', 'error']])
    const count = times.length
    await vi.advanceTimersByTimeAsync(600_000)
    expect(times).toHaveLength(count)
  })

  it('ends at once when the server asks for a password it cannot be given unattended', async () => {
    vi.useFakeTimers()
    connectedEntry()
    setReconnectNeed(() => true)
    transport().on('ssh_connect', () => {
      throw { rudi: 'ssh.auth', message: 'authentication failed', detail: null }
    })
    onStatus({ id: 'a', status: 'lost' })
    await vi.advanceTimersByTimeAsync(2000)
    expect(calls('ssh_connect')).toHaveLength(1)
    expect(connectionStatus('a').state).toBe('lost')
    expect(toasts[0]!.text).toBe('The connection to web dropped. To connect again, the server asks for the password or a code.')
  })

  it('comes back connected and says so in place of the retry notice', async () => {
    vi.useFakeTimers()
    connectedEntry()
    setReconnectNeed(() => true)
    let fail = true
    transport().on('ssh_connect', () => {
      if (fail) throw { rudi: 'ssh.offline', message: 'not connected: a', detail: 'a' }
      return { home: '/home/web', hostKey: null }
    })
    onStatus({ id: 'a', status: 'lost' })
    await vi.advanceTimersByTimeAsync(2000)
    fail = false
    await vi.advanceTimersByTimeAsync(5000)
    expect(connectionStatus('a')).toEqual({ state: 'connected', error: null, home: '/home/web' })
    expect(toasts.map((t) => [t.text, t.timeout, t.key])).toEqual([['Connected to web again.', 5000, 'ssh-retry-a']])
  })

  it('stops on "Stop trying" and when a manual connect takes over; "online" cuts the wait', async () => {
    vi.useFakeTimers()
    connectedEntry()
    setReconnectNeed(() => true)
    transport().on('ssh_connect', () => ({ home: '/h', hostKey: null }))
    onStatus({ id: 'a', status: 'lost' })
    toasts[0]!.actions![0]!.run()
    await vi.advanceTimersByTimeAsync(120_000)
    expect(calls('ssh_connect')).toHaveLength(0)
    expect(connectionStatus('a').state).toBe('lost')

    ssh.connected.add('a')
    onStatus({ id: 'a', status: 'lost' })
    expect(ssh.reconnecting.has('a')).toBe(true)
    transport().on('ssh_connect', () => {
      throw { rudi: 'ssh.connect', message: 'could not connect: down', detail: 'down' }
    })
    wakeReconnects()
    await vi.advanceTimersByTimeAsync(0)
    expect(calls('ssh_connect')).toHaveLength(1)
    transport().on('ssh_connect', () => ({ home: '/h', hostKey: null }))
    await connect('a')
    expect(ssh.reconnecting.has('a')).toBe(false)
    await vi.advanceTimersByTimeAsync(120_000)
    expect(calls('ssh_connect')).toHaveLength(2)
    expect(connectionStatus('a').state).toBe('connected')
  })
})

describe('the prompt queue', () => {
  const prompt = (id: number, extra: Record<string, unknown> = {}) => ({
    kind: 'host',
    id,
    connection: 'a',
    name: 'web',
    host: 'a.example',
    user: 'deploy',
    server: 'a.example',
    port: 22,
    algorithm: 'ssh-ed25519',
    fingerprint: 'SHA256:x',
    ...extra,
  })

  it('keeps the questions in arrival order and answers the first one with its number', async () => {
    onPrompt(prompt(1))
    onPrompt(prompt(2, { kind: 'secret', secret: 'password', path: null, retry: false }))
    onPrompt({ kind: 'other', id: 3 })
    onPrompt({ kind: 'host', id: 'x' })
    expect(ssh.prompts.map((p) => p.id)).toEqual([1, 2])
    answerPrompt('once')
    answerPrompt({ value: 'pw', save: false })
    answerPrompt('ignored: the queue is empty')
    await flush()
    expect(calls('ssh_answer').map((c) => c.body)).toEqual([
      { id: 1, answer: 'once' },
      { id: 2, answer: { value: 'pw', save: false } },
    ])
  })

  it('declines with null', async () => {
    onPrompt(prompt(5))
    answerPrompt(null)
    await flush()
    expect(calls('ssh_answer')[0].body).toEqual({ id: 5, answer: null })
  })

  it('a question the back end took back leaves the queue without an answer', async () => {
    onPrompt(prompt(1))
    onPrompt(prompt(2))
    onPromptWithdrawn({ id: 1 })
    expect(ssh.prompts.map((p) => p.id)).toEqual([2])
    onPromptWithdrawn({ id: 9 })
    onPromptWithdrawn({ id: '2' })
    expect(ssh.prompts.map((p) => p.id)).toEqual([2])
    await flush()
    expect(calls('ssh_answer')).toEqual([])
  })
})

describe('start-up of a window', () => {
  it('loads the file, marks what the back end still holds, and queues the questions sent to this window', async () => {
    vi.useFakeTimers()
    let handler = 0
    transport().on('plugin:event|listen', () => ++handler)
    transport().on('plugin:event|unlisten', () => null)
    transport().on('config_read', () => ({ path: '/c/connections.json', text: writeConnections([entry('a'), entry('b')]) }))
    transport().on('ssh_live', () => ['b', 7])
    const stop = await startConnections()
    expect(ssh.connections.map((c) => c.id)).toEqual(['a', 'b'])
    expect([...ssh.connected]).toEqual(['b'])
    expect(connectionStatus('b')).toEqual({ state: 'connected', error: null, home: null })

    transport().push({ event: 'ssh-prompt', payload: { kind: 'host', id: 3, connection: 'a', name: '', host: 'a.example', user: 'deploy' } })
    transport().push({ event: 'ssh-prompt', payload: { kind: 'secret', id: 4, connection: 'a', name: '', host: 'a.example', user: 'deploy' } })
    expect(ssh.prompts.map((p) => p.id)).toEqual([3, 4])
    transport().push({ event: 'ssh-prompt-withdrawn', payload: { id: 3 } })
    expect(ssh.prompts.map((p) => p.id)).toEqual([4])

    // The browser is online again: a waiting reconnect tries at once.
    setReconnectNeed(() => true)
    transport().on('ssh_connect', () => ({ home: '/h', hostKey: null }))
    onStatus({ id: 'b', status: 'lost' })
    window.dispatchEvent(new Event('online'))
    await vi.advanceTimersByTimeAsync(0)
    expect(calls('ssh_connect')).toHaveLength(1)
    expect(connectionStatus('b').state).toBe('connected')
    stop()
  })
})
