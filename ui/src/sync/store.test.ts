// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

const backend = vi.hoisted(() => ({
  onStatus: null as null | ((status: unknown) => void),
  syncNow: vi.fn(),
}))

vi.mock('../backend', () => ({
  backend: {
    onSyncStatus: async (handler: (status: unknown) => void) => {
      backend.onStatus = handler
      return async () => undefined
    },
    onSyncApplied: async () => async () => undefined,
    syncStatus: async () => ({ state: 'off' }),
    syncNow: (...args: unknown[]) => backend.syncNow(...args),
  },
}))

const status = (state: string) => ({
  state, last: 0, error: null, folder: '/cloud', deviceId: 'd', deviceName: 'here', groups: ['settings'], devices: [],
})

// A fresh store for each case, so that its last focus run starts unset.
async function started() {
  vi.resetModules()
  const store = await import('./store')
  const stop = await store.startSync()
  await vi.advanceTimersByTimeAsync(0)
  return { store, stop }
}

const focus = async () => {
  window.dispatchEvent(new Event('focus'))
  await vi.advanceTimersByTimeAsync(0)
}

describe('a cycle when the window regains the focus', () => {
  beforeEach(() => {
    vi.useFakeTimers()
    vi.setSystemTime(new Date('2026-03-01T10:00:00Z'))
    backend.syncNow.mockReset()
    backend.syncNow.mockResolvedValue(status('ok'))
  })
  afterEach(() => vi.useRealTimers())

  it('runs at most once a minute', async () => {
    const { stop } = await started()
    backend.onStatus!(status('ok'))
    await focus()
    expect(backend.syncNow).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(30_000)
    await focus()
    await vi.advanceTimersByTimeAsync(30_000)
    await focus()
    expect(backend.syncNow).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(1)
    await focus()
    expect(backend.syncNow).toHaveBeenCalledTimes(2)
    stop()
  })

  it.each([
    ['ok', 1],
    ['error', 1],
    ['locked', 0],
    ['off', 0],
    ['syncing', 0],
  ])('while the state is %s it asks %i times', async (state, times) => {
    const { stop } = await started()
    backend.onStatus!(status(state))
    await focus()
    expect(backend.syncNow).toHaveBeenCalledTimes(times)
    stop()
  })

  it('a window that was locked runs once the status is ok again, and none after it stopped listening', async () => {
    const { stop } = await started()
    backend.onStatus!(status('locked'))
    await focus()
    backend.onStatus!(status('ok'))
    await focus()
    expect(backend.syncNow).toHaveBeenCalledTimes(1)
    stop()
    await vi.advanceTimersByTimeAsync(120_000)
    await focus()
    expect(backend.syncNow).toHaveBeenCalledTimes(1)
  })
})
