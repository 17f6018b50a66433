// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest'
import { replyFailure, replyTable, tableName } from './bridge'
import { answerRunAs, needsRunAs, php, phpPath, runAsName, runSpec, settleRunAs, type PhpEnvironment } from './php'
import { actionGroups, actionLabel, analysis, bridgeViews, isModelSection, modelParams, runsPhp, snapshotActions, type AnalysisSection, type AnalysisSnapshot } from './store'

const env = (over: Partial<PhpEnvironment> = {}): PhpEnvironment => ({
  binaries: [
    { path: '/usr/bin/php8.1', version: '8.1.2', default: false },
    { path: '/usr/bin/php8.3', version: '8.3.0', default: true },
  ],
  hints: {},
  choice: { path: '/usr/bin/php8.3', reason: 'constraint' },
  user: null,
  owner: null,
  ...over,
})

describe('the project PHP', () => {
  it('runs the picked interpreter while it is listed, else the chosen one, else "php"', () => {
    expect(phpPath(env(), null)).toBe('/usr/bin/php8.3')
    expect(phpPath(env(), '/usr/bin/php8.1')).toBe('/usr/bin/php8.1')
    expect(phpPath(env(), '/gone/php')).toBe('/usr/bin/php8.3')
    expect(phpPath(env({ binaries: [], choice: { path: null, reason: 'none' } }), null)).toBe('php')
    expect(phpPath(null, null)).toBe('php')
  })

  it('asks as whom only where the login user does not own the folder', () => {
    expect(needsRunAs(env())).toBe(false)
    expect(needsRunAs(env({ user: 'deploy', owner: 'deploy' }))).toBe(false)
    expect(needsRunAs(env({ user: 'deploy', owner: 'www' }))).toBe(true)
    const e = env({ user: 'deploy', owner: 'www' })
    expect(runAsName({ kind: 'owner' }, e)).toBe('www')
    expect(runAsName({ kind: 'connected' }, e)).toBeNull()
    expect(runAsName({ kind: 'other', name: ' ops ' }, e)).toBe('ops')
    expect(runAsName({ kind: 'other', name: ' ' }, e)).toBeNull()
  })

  it('waits for the answer, keeps it for the next runs, and puts it into the PHP run', async () => {
    Object.assign(php, { env: env({ user: 'deploy', owner: 'www' }), runAs: null, picked: null })
    const first = settleRunAs()
    expect(php.asking).toBe(true)
    answerRunAs({ kind: 'owner' })
    expect(await first).toBe(true)
    expect(php.asking).toBe(false)
    expect(await settleRunAs()).toBe(true) // answered already
    expect(runSpec(600)).toEqual({ php: '/usr/bin/php8.3', runAs: 'www', connected: 'deploy', timeoutSecs: 600 })
    expect(runSpec()).toEqual({ php: '/usr/bin/php8.3', runAs: 'www', connected: 'deploy' })
    php.runAs = null
    const dismissed = settleRunAs()
    answerRunAs(null)
    expect(await dismissed).toBe(false)
    expect(php.runAs).toBeNull()
  })

  it('gives every run that waits for the open question the one answer', async () => {
    Object.assign(php, { env: env({ user: 'deploy', owner: 'www' }), runAs: null, picked: null })
    const run = settleRunAs()
    const view = settleRunAs()
    php.other = 'typed meanwhile'
    const third = settleRunAs()
    expect(php.other).toBe('typed meanwhile') // a later caller does not reset the open question
    answerRunAs({ kind: 'connected' })
    expect(await Promise.all([run, view, third])).toEqual([true, true, true])
    php.runAs = null
    const both = [settleRunAs(), settleRunAs()]
    answerRunAs(null)
    expect(await Promise.all(both)).toEqual([false, false])
    expect(php.asking).toBe(false)
  })
})

describe('bridge answers', () => {
  it('become tables whatever their shape', () => {
    const cases: [unknown, { columns: string[]; rows: string[][] }][] = [
      [{ framework: 'Laravel', php: 8.3, db: { driver: 'sqlite' } },
        { columns: ['name', 'value'], rows: [['framework', 'Laravel'], ['php', '8.3'], ['db', '{"driver":"sqlite"}']] }],
      [{ tables: ['users', 'posts'] }, { columns: ['value'], rows: [['users'], ['posts']] }],
      [{ tables: [{ name: 'users', rows: 2 }, { name: 'jobs', engine: null }] },
        { columns: ['name', 'rows', 'engine'], rows: [['users', '2', ''], ['jobs', '', '']] }],
      [{ columns: ['id', 'email'], rows: [[1, 'a@b'], [2, null]] }, { columns: ['id', 'email'], rows: [['1', 'a@b'], ['2', '']] }],
      [[[1, 2], [3]], { columns: ['1', '2'], rows: [['1', '2'], ['3', '']] }],
      ['plain', { columns: ['value'], rows: [['plain']] }],
    ]
    for (const [reply, want] of cases) expect(replyTable(reply)).toEqual(want)
    expect(tableName(['5', 'users'], ['rows', 'name'])).toBe('users')
    expect(tableName(['users'], ['value'])).toBe('users')
  })

  it('carry the script’s own failures in "error", with its message and place', () => {
    expect(replyFailure({ error: 'vendor', message: 'No vendor folder', where: 'bootstrap' })).toEqual({
      message: 'No vendor folder', where: 'bootstrap',
    })
    expect(replyFailure({ error: true })).toEqual({ message: 'true', where: null })
    for (const ok of [{ error: false }, { error: '' }, { error: null }, { rows: [] }, [], 'x', null])
      expect(replyFailure(ok)).toBeNull()
  })
})

describe('the profile’s actions', () => {
  it('keeps the console and bridge entries and labels them', () => {
    const snapshot = { actions: [
      { label: { en: 'Clear cache' }, args: ['cache:clear'] },
      { bridge: 'routes' },
      { id: 'nothing' },
      'text',
      { args: 'migrate --pretend' },
    ] } as unknown as AnalysisSnapshot
    const kept = snapshotActions(snapshot)
    expect(kept.map(actionLabel)).toEqual(['Clear cache', 'routes', 'migrate --pretend'])
    expect(snapshotActions({ actions: { a: 1 } } as unknown as AnalysisSnapshot)).toEqual([])
  })
})

describe('the actions by group', () => {
  it('keeps each group together in the order it first appears, ungrouped ones as one run', () => {
    const a = { label: 'a', args: ['a'], group: 'Cache' }
    const b = { label: 'b', args: ['b'] }
    const c = { label: 'c', args: ['c'], group: 'Database' }
    const d = { label: 'd', args: ['d'], group: 'Cache' }
    const e = { label: 'e', args: ['e'], group: 7 as unknown as string }
    expect(actionGroups([a, b, c, d, e]).map((g) => [g.group, g.actions.map(actionLabel)])).toEqual([
      ['Cache', ['a', 'd']],
      ['', ['b', 'e']],
      ['Database', ['c']],
    ])
  })
})

describe('what the runtime offers', () => {
  const withRuntime = (runtime: AnalysisSnapshot['runtime']) => ({ runtime }) as AnalysisSnapshot

  it('shows the project PHP for a PHP runtime or a package with a bridge', () => {
    Object.assign(analysis, { package: 'node', bridges: ['laravel'] })
    expect(runsPhp(withRuntime({ kind: 'php' }))).toBe(true)
    expect(runsPhp(withRuntime({ kind: 'node' }))).toBe(false)
    expect(runsPhp(withRuntime(null))).toBe(false)
    analysis.package = 'laravel'
    expect(runsPhp(withRuntime(null))).toBe(true)
  })

  it('offers the bridge views its features name, all when it names none', () => {
    expect(bridgeViews(withRuntime({ kind: 'php' }))).toEqual(['info', 'tables', 'queues'])
    expect(bridgeViews(withRuntime({ features: 'queues' }))).toEqual(['info', 'tables', 'queues'])
    expect(bridgeViews(withRuntime({ features: ['queues', 'info'] }))).toEqual(['info', 'queues'])
    expect(bridgeViews(withRuntime({ features: ['database'] }))).toEqual(['tables'])
    expect(bridgeViews(withRuntime({ features: [] }))).toEqual([])
  })
})

describe('model rows', () => {
  const section = (id: string, live: unknown) => ({ id, live }) as AnalysisSection

  it('are the rows of the "models" section or of one whose live detail is the model', () => {
    expect(isModelSection(section('models', null))).toBe(true)
    expect(isModelSection(section('entities', { detail: 'model' }))).toBe(true)
    expect(isModelSection(section('routes', { action: 'routes' }))).toBe(false)
    expect(isModelSection(section('routes', 'model'))).toBe(false)
  })

  it('ask about their class, else their name, and their file', () => {
    expect(modelParams({ name: 'User', path: 'app/Models/User.php', fields: {} })).toEqual({ class: 'User', path: 'app/Models/User.php' })
    expect(modelParams({ name: 'User', path: 'app/User.php', fields: { class: 'App\\User' } })).toEqual({ class: 'App\\User', path: 'app/User.php' })
    expect(modelParams({ name: 'Post', fields: { class: ['a', 'b'] } })).toEqual({ class: 'Post', path: '' })
  })
})
