import { describe, expect, it, vi } from 'vitest'

import { canRunCommand, getCommand, listCommands, notAvailable, onCommandError, registerCommands, runCommand } from './registry'

const failures: string[] = []
onCommandError((text) => failures.push(text))

describe('command registry', () => {
  it('keeps the first position of an id registered twice with the second record', () => {
    registerCommands([
      { id: 'r.a', title: () => 'A', run: () => {} },
      { id: 'r.b', title: () => 'B', run: () => {} },
    ])
    registerCommands([{ id: 'r.a', title: () => 'A2', run: () => {} }])
    const ids = listCommands().map((c) => c.id)
    expect(ids.indexOf('r.a')).toBeLessThan(ids.indexOf('r.b'))
    expect(getCommand('r.a')?.title()).toBe('A2')
  })

  it('runs only registered, enabled commands and reports failures without throwing', async () => {
    const run = vi.fn()
    let enabled = false
    registerCommands([
      { id: 'r.gated', title: () => 'Gated', enabled: () => enabled, run },
      { id: 'r.throws', title: () => 'Throws', run: () => { throw new Error('at once') } },
      { id: 'r.rejects', title: () => 'Rejects', run: () => Promise.reject({ rudi: 'nope', message: 'later' }) },
      { id: 'r.broken', title: () => 'Broken', enabled: () => { throw new Error('x') }, run },
    ])
    vi.spyOn(console, 'error').mockImplementation(() => {})
    expect(runCommand('r.missing')).toBe(false)
    expect(canRunCommand('r.gated')).toBe(false)
    expect(runCommand('r.gated', 1)).toBe(false)
    expect(runCommand('r.broken')).toBe(false)
    expect(run).not.toHaveBeenCalled()
    enabled = true
    expect(runCommand('r.gated', 1)).toBe(true)
    expect(run).toHaveBeenCalledWith(1)

    failures.length = 0
    expect(runCommand('r.throws')).toBe(true)
    expect(runCommand('r.rejects')).toBe(true)
    await Promise.resolve()
    expect(failures).toEqual(['at once', 'later'])
  })

  it('answers a command of a missing part with a failure naming it', async () => {
    registerCommands([{ id: 'r.later', title: () => 'Later thing', run: () => { throw notAvailable('r.later') } }])
    failures.length = 0
    expect(runCommand('r.later')).toBe(true)
    expect(failures).toEqual(['“Later thing” is not available in this version yet.'])
  })
})
