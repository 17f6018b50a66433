// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest'

const answers: Array<() => Promise<unknown>> = []
vi.mock('../backend', () => ({ backend: { updateCheck: () => (answers.shift() ?? (() => Promise.resolve(null)))() } }))
vi.mock('../shell', () => ({ shell: () => ({ kind: 'browser', invoke: async () => '0.8.3' }) }))

import { checkForUpdates } from './state'

afterEach(() => vi.restoreAllMocks())

describe('the background update check', () => {
  it('notes a failed check once, as information, until a check gets through', async () => {
    const info = vi.spyOn(console, 'info').mockImplementation(() => undefined)
    const warn = vi.spyOn(console, 'warn')
    const error = vi.spyOn(console, 'error')
    const offline = () => Promise.reject({ rudi: 'update.network', message: 'could not resolve host' })
    answers.push(offline, offline, () => Promise.resolve(null), offline)
    for (let i = 0; i < 4; i++) await checkForUpdates(false)
    expect(info.mock.calls.map((call) => String(call[0]))).toEqual([
      expect.stringContaining('could not resolve host'),
      expect.stringContaining('could not resolve host'),
    ])
    expect(warn).not.toHaveBeenCalled()
    expect(error).not.toHaveBeenCalled()
  })
})
