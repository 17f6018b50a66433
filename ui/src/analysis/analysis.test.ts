// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest'
import { localText, runSummary, splitLocation, type ConsoleRun } from './store'

describe('the analysis store', () => {
  it('splits a server path into its connection and path', () => {
    const cases: [string, { connection: string | null; path: string }][] = [
      ['/home/me/shop', { connection: null, path: '/home/me/shop' }],
      ['ssh://srv/var/www/shop', { connection: 'srv', path: '/var/www/shop' }],
      ['ssh://srv', { connection: 'srv', path: '/' }],
    ]
    for (const [path, want] of cases) expect(splitLocation(path)).toEqual(want)
  })

  it('reads profile texts given as strings or by language', () => {
    expect(localText('Routes')).toBe('Routes')
    expect(localText({ 'pt-BR': 'Rotas', en: 'Routes' })).toBe('Routes')
    expect(localText({ de: 'Wege' })).toBe('Wege')
    expect(localText(null)).toBe('')
  })

  it('sums a finished console run up as the panel shows it', () => {
    const run = (over: Partial<ConsoleRun>): ConsoleRun => ({
      job: 'j', line: '', running: false, status: 0, stopped: false, ms: 12, output: '', command: '', failed: null, ...over,
    })
    expect(runSummary(run({}))).toBe('ok in 12 ms')
    expect(runSummary(run({ status: 3 }))).toBe('exited with 3 in 12 ms')
    expect(runSummary(run({ status: null, stopped: true }))).toBe('stopped')
    expect(runSummary(run({ failed: 'x' }))).toBe('did not run')
  })
})
