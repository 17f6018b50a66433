import { describe, expect, it } from 'vitest'

import { MemoryTransport, Shell } from '../shell'
import { createBackend } from './facade'
import { answeredOnPurpose, createMockBackend, largeMove, largeViewport, LARGE_SIZE } from './mock'

const tick = () => new Promise((resolve) => setTimeout(resolve, 5))

// Arguments that every method accepts: a path, a record, a list, callbacks where channels go.
function argumentsFor(): unknown[] {
  const noop = () => undefined
  return ['C:/mock/README.md', { pattern: 'x', path: 'C:/mock/x', firstLine: 0, rows: 1, cols: 1 }, noop, noop, noop, noop]
}

describe('the mock back end', () => {
  it('has exactly the methods of the facade, and names no method the facade lacks', () => {
    const real = Object.keys(createBackend(new Shell(new MemoryTransport()))).sort()
    expect(Object.keys(createMockBackend()).sort()).toEqual(real)
    expect(answeredOnPurpose().filter((name) => !real.includes(name))).toEqual([])
  })

  it('answers every method: a value, or one of the refusals it is meant to give', async () => {
    const refused: string[] = []
    for (const name of Object.keys(createMockBackend())) {
      if (name === 'clipboardText' || name.startsWith('open')) continue
      await createMockBackend()[name](...argumentsFor()).catch((e: unknown) => refused.push(name + (e instanceof Error ? ` ${e.message}` : '')))
    }
    expect(refused.sort()).toEqual(
      [
        'largeOpenRemote', 'packagesInstall', 'sshBitviseInstall', 'sshBitviseProfiles', 'sshConnect',
        'sshKeyGenerate', 'sshKeyInstall', 'sshStat', 'sshTextOpen', 'sshTextSave', 'sshTransfer',
      ].sort(),
    )
  })

  it('saves a new file where the tree, "go to file" and reading find it, with a new fingerprint each time', async () => {
    const mock = createMockBackend()
    await expect(mock.textOpen('C:/mock/new.txt')).rejects.toEqual({ rudi: 'io', message: 'not found', detail: 'C:/mock/new.txt' })
    const first = await mock.textSave('one', { path: 'C:/mock/new.txt' })
    const second = await mock.textSave('one', { path: 'C:/mock/new.txt' })
    expect(first.fingerprint).not.toEqual(second.fingerprint)
    expect((await mock.treeList('C:/mock', {})).map((e: { name: string }) => e.name)).toContain('new.txt')
    expect((await mock.filesQuery('NEW', 10)).map((e: { path: string }) => e.path)).toEqual(['C:/mock/new.txt'])
    expect((await mock.textOpen('C:/mock/new.txt')).text).toBe('one')
  })

  it('answers a search with its job id first, then one batch and the tally; an empty pattern matches every line', async () => {
    const mock = createMockBackend()
    const events: { kind: string; matches?: { ranges: number[][] }[]; lines?: number }[] = []
    const id = await mock.findInFiles({ pattern: '' }, (e: (typeof events)[number]) => events.push(e))
    expect(id).toBe(1)
    expect(events).toEqual([])
    await tick()
    expect(events.map((e) => e.kind)).toEqual(['batch', 'done'])
    expect(events[0].matches!.every((m) => m.ranges[0][0] === 0 && m.ranges[0][1] === 0)).toBe(true)
    expect(events[1].lines).toBe(events[0].matches!.length)
    expect(events[1].lines).toBe(16)
  })

  it('calls a comparison back before it answers', async () => {
    const mock = createMockBackend()
    const order: string[] = []
    const answer = mock.compareFolders('a', 'b', [], () => order.push('callback')).then(() => order.push('answer'))
    await answer
    expect(order).toEqual(['callback', 'answer'])
  })

  it('echoes what a terminal is given and prompts again on Enter', async () => {
    const mock = createMockBackend()
    const out: string[] = []
    const { id } = await mock.terminalSpawn({}, (bytes: Uint8Array) => out.push(new TextDecoder().decode(bytes)), () => undefined)
    await tick()
    await mock.terminalWrite(id, 'l')
    await mock.terminalWrite(id, '\r')
    expect(out).toEqual(['Terminal simulado (navegador)\r\n$ ', 'l', '\r\n$ '])
  })

  it('scrolls the simulated document: line 9 is the first long line, three rows at width 150', () => {
    const plain = largeViewport({ firstLine: 9, rows: 1, cols: 500 })
    expect(plain.rows[0].text).toHaveLength(400)
    const wrapped = largeViewport({ firstLine: 9, rows: 3, wrap: 150 })
    expect(wrapped.rows.map((r) => [r.line, r.row, r.text.length, r.moreRight])).toEqual([
      [9, 0, 150, true],
      [9, 1, 150, true],
      [9, 2, 100, false],
    ])
    expect(largeViewport({ firstLine: 9, rows: 1, before: 2, wrap: 150 }).rows[0].line).toBe(7)
    expect(largeMove(LARGE_SIZE - 10, 'down').offset).toBe(LARGE_SIZE)
  })
})
