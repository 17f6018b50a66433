import { describe, expect, it } from 'vitest'
import { FIRST_RESTART_MS, RESTART_WINDOW_MS, RestartPolicy } from './restarts'

describe('restarting a language server that died', () => {
  it('waits twice as long each time and gives up at the sixth death within three minutes', () => {
    const policy = new RestartPolicy()
    const pauses = [0, 10, 20, 30, 40, 50].map((s) => policy.next('clangd|/p', s * 1000))
    expect(pauses).toEqual([...[1, 2, 4, 8, 16].map((n) => n * FIRST_RESTART_MS), null])
    // Another server or folder has its own count.
    expect(policy.next('clangd|/q', 60_000)).toBe(FIRST_RESTART_MS)
  })

  it('counts only the deaths of the last three minutes, and starts afresh when forgotten', () => {
    const policy = new RestartPolicy()
    for (let i = 0; i < 5; i++) policy.next('k', i)
    expect(policy.next('k', RESTART_WINDOW_MS + 2)).toBe(4 * FIRST_RESTART_MS)
    for (let i = 0; i < 5; i++) policy.next('j', i)
    policy.forget()
    expect(policy.next('j', 10)).toBe(FIRST_RESTART_MS)
  })
})
