import { beforeEach, describe, expect, it, vi } from 'vitest'

// The back end as the analysis commands would answer for a folder holding two projects.
const calls: unknown[][] = []
let matches: { root: string; package: string }[] = []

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
    analysisRun: vi.fn(async (...args: unknown[]) => {
      calls.push(['run', ...args])
      return { analyzer: 'laravel', name: 'Laravel', version: null, facts: [], warnings: [],
        sections: [{ id: 'models', items: [] }], files: 0, read: 0, truncated: false, runtime: null, actions: null }
    }),
  },
}))

vi.mock('../shell', () => ({ shell: () => ({ invoke: async () => '0.8.3' }) }))

const { analysis, analyzePath, chooseProject } = await import('./store')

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
