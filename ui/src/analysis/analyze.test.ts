import { beforeEach, describe, expect, it, vi } from 'vitest'

// The back end as the analysis commands would answer for a folder holding two projects.
const calls: unknown[][] = []
let matches: { root: string; package: string }[] = []
let phpAnswer: ((env: unknown) => void) | null = null
const phpCalls: unknown[][] = []

vi.mock('../backend', () => ({
  backend: {
    packagesInstalled: vi.fn(async () => [
      { id: 'laravel', manifest: { type: 'analyzer' } },
      { id: 'theme', manifest: { type: 'theme' } },
      { id: 'later', manifest: { type: 'analyzer', requires: { app: '>=0.9' } } },
      { id: 'met', manifest: { type: 'analyzer', requires: { app: '0.8.3' } } },
      { id: 'older', manifest: { type: 'analyzer', requires: { app: '>= 0.7.10' } } },
    ]),
    analysisDetect: vi.fn(async (...args: unknown[]) => {
      calls.push(['detect', ...args])
      return matches
    }),
    analysisPhp: vi.fn((...args: unknown[]) => {
      phpCalls.push(args)
      return new Promise((resolve) => (phpAnswer = resolve))
    }),
    analysisExec: vi.fn(async (...args: unknown[]) => {
      calls.push(['exec', ...args])
      return { status: 0, stdout: 'done', stderr: '', ms: 1, stopped: false, command: 'php artisan' }
    }),
    analysisRun: vi.fn(async (...args: unknown[]) => {
      calls.push(['run', ...args])
      return { analyzer: 'laravel', name: 'Laravel', version: null, facts: [], warnings: [],
        sections: [{ id: 'models', items: [] }], files: 0, read: 0, truncated: false, runtime: { kind: 'php', console: ['artisan'] }, actions: null }
    }),
  },
}))

vi.mock('../shell', () => ({ shell: () => ({ invoke: async () => '0.8.3' }) }))

const { analysis, analyzePath, chooseProject, runConsole } = await import('./store')
const { answerRunAs, php } = await import('./php')

beforeEach(() => {
  calls.length = 0
  analysis.choices = []
  analysis.snapshot = null
})

describe('analyzing a path', () => {
  it('asks only the analysis packages whose required editor version is met, and runs the one match at its root', async () => {
    matches = [{ root: '/var/www/shop', package: 'laravel' }]
    await analyzePath('ssh://srv/var/www/shop/app/Models')
    expect(calls).toEqual([
      ['detect', 'srv', '/var/www/shop/app/Models', ['laravel', 'met', 'older']],
      ['run', 'srv', '/var/www/shop', 'laravel'],
    ])
    expect(analysis.section).toBe('models')
  })

  it('lets the user choose among several matches before anything runs', async () => {
    matches = [{ root: '/w/a', package: 'laravel' }, { root: '/w/b', package: 'laravel' }]
    await analyzePath('/w')
    expect(analysis.choices.map((c) => c.root)).toEqual(['/w/a', '/w/b'])
    expect(calls.map((c) => c[0])).toEqual(['detect'])
    await chooseProject(analysis.choices[1])
    expect(calls.at(-1)).toEqual(['run', null, '/w/b', 'laravel'])
    expect(analysis.choices).toEqual([])
    expect(analysis.snapshot?.analyzer).toBe('laravel')
  })
})

describe('a console run started while the interpreters are still being read', () => {
  it('waits for them, so a server folder of another user asks as whom before PHP runs', async () => {
    matches = [{ root: '/srv/shop', package: 'laravel' }]
    phpCalls.length = 0
    await analyzePath('ssh://box/srv/shop')
    expect(phpCalls).toEqual([['box', '/srv/shop', null]])
    const run = runConsole('route:list')
    await new Promise((resolve) => setTimeout(resolve, 10))
    expect(php.asking).toBe(false)
    expect(calls.some((c) => c[0] === 'exec')).toBe(false)
    phpAnswer?.({ binaries: [{ path: '/usr/bin/php8.2', version: '8.2.1', default: true }], hints: {},
      choice: { path: '/usr/bin/php8.2', reason: 'default' }, user: 'deploy', owner: 'www-data' })
    await new Promise((resolve) => setTimeout(resolve, 10))
    expect(php.asking).toBe(true)
    answerRunAs({ kind: 'owner' })
    await run
    expect(phpCalls).toHaveLength(1)
    expect(calls.at(-1)).toEqual(['exec', analysis.runs.at(-1)?.job, 'box', '/srv/shop',
      { php: '/usr/bin/php8.2', runAs: 'www-data', connected: 'deploy', timeoutSecs: 600 }, ['artisan', 'route:list']])
  })
})
