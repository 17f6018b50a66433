import { describe, expect, it, vi } from 'vitest'

vi.mock('../backend', () => ({ backend: {} }))

const { addSyncAppliedHandler, runSyncApplied } = await import('./store')
const { syncReloadHandler } = await import('./reload')

// The reload steps, each noting its name when it ends; a step named in `failing` rejects.
function steps(log: string[], failing: string[] = []) {
  const step = (name: string) => async () => {
    await Promise.resolve()
    log.push(name)
    if (failing.includes(name)) throw new Error(name)
  }
  return {
    reloadConnections: step('connections'),
    reloadSettings: step('settings'),
    reloadKeybindings: step('keybindings'),
    reloadUserThemes: step('themes'),
    refreshBatches: step('batches'),
  }
}

describe('reloading after sync wrote here', () => {
  it.each([
    [['themes', 'keys'], ['connections', 'themes']],
    [['servers', 'keys'], ['connections']],
    [['settings'], ['settings', 'keybindings']],
    [['batches', 'settings', 'servers'], ['connections', 'settings', 'keybindings', 'batches']],
    [['secrets'], []],
    [[], []],
  ])('%j reloads %j in that order', async (groups, expected) => {
    const log: string[] = []
    await syncReloadHandler(steps(log))(groups)
    expect(log).toEqual(expected)
  })

  it('a failing batch list is ignored; a failing settings read fails the handler', async () => {
    const log: string[] = []
    await expect(syncReloadHandler(steps(log, ['batches']))(['batches', 'themes'])).resolves.toBeUndefined()
    expect(log).toEqual(['themes', 'batches'])
    await expect(syncReloadHandler(steps(log, ['settings']))(['settings'])).rejects.toThrow('settings')
  })

  it('the store runs its handlers in order, passes a failing one over, and handles events one after another', async () => {
    const log: string[] = []
    addSyncAppliedHandler(async (groups) => {
      await new Promise((resolve) => setTimeout(resolve, 5))
      log.push(`first ${groups.join(',')}`)
      throw new Error('first fails')
    })
    addSyncAppliedHandler((groups) => void log.push(`second ${groups.join(',')}`))
    void runSyncApplied({ groups: ['themes', 7] })
    void runSyncApplied('no groups here')
    await runSyncApplied({ groups: ['settings'] })
    expect(log).toEqual(['first themes', 'second themes', 'first settings', 'second settings'])
  })
})
