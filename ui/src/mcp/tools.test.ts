// @vitest-environment happy-dom
import { beforeEach, describe, expect, it } from 'vitest'

import { toasts } from '../dialogs/toasts'
import { newUntitled, workspace } from '../workbench/model'
import { calls, resetModel, transport } from '../workbench/model/testing'
import { answerRequest, type ProtocolDeps } from './protocol'
import { windowTools } from './tools'

const deps: ProtocolDeps = {
  tools: windowTools,
  requestPermission: async () => ({ behavior: 'allow' }),
  rect: async () => null,
  painted: async () => null,
}

const call = (tool: string, args: Record<string, unknown> = {}) => answerRequest(tool, args, deps)
const tick = () => new Promise((resolve) => setTimeout(resolve, 0))

beforeEach(() => {
  resetModel()
  workspace.folders = ['/p']
})

describe('the catalog', () => {
  it('lists every tool once, in the catalog order, with its annotations', () => {
    const names = windowTools.map((tool) => tool.name)
    expect(new Set(names).size).toBe(names.length)
    expect(names.indexOf('open_project')).toBe(1)
    expect(names.slice(names.indexOf('git_status'), names.indexOf('git_status') + 3)).toEqual(['git_status', 'git_log', 'git_diff'])
    expect(names.at(-1)).toBe('notify_user')
    const hints = Object.fromEntries(windowTools.map((tool) => [tool.name, tool.annotations]))
    const readOnly = { readOnlyHint: true, openWorldHint: false }
    for (const name of ['list_projects', 'find_files', 'search_text', 'git_status', 'git_log', 'git_diff']) expect(hints[name]).toEqual(readOnly)
    expect(hints.open_project).toEqual({ readOnlyHint: false, destructiveHint: false, openWorldHint: false })
    expect(hints.arrange_editor).toEqual({ readOnlyHint: false, destructiveHint: false, openWorldHint: false, idempotentHint: true })
    for (const tool of windowTools) expect((tool.inputSchema as { additionalProperties: boolean }).additionalProperties).toBe(false)
  })
})

describe('search_text', () => {
  function fakeFind(events: unknown[]) {
    const requests: Record<string, unknown>[] = []
    transport().on('find_in_files', ({ body }) => {
      const { channel, request } = body as { channel: unknown; request: Record<string, unknown> }
      requests.push(request)
      const id = JSON.parse(JSON.stringify(channel))
      // The records arrive after the job's id, as from the back end.
      setTimeout(() => events.forEach((message, seq) => transport().push({ channel: id, seq, message })), 0)
      return 1
    })
    return requests
  }
  const match = (path: string, line: number, text: string) => ({ path, line, text, offset: 0, ranges: [[0, 1]] })

  it('sends the request and answers the matches in path and line order, trimmed and cut', async () => {
    const requests = fakeFind([
      { kind: 'batch', matches: [match('/p/b.ts', 3, '  beta  '), match('/p/a.ts', 9, 'x'.repeat(400))] },
      { kind: 'batch', matches: [match('/p/a.ts', 2, '\talpha')] },
      { kind: 'done', files: 2, lines: 3, truncated: false, cancelled: false },
    ])
    const answer = (await call('search_text', { pattern: 'a', include: ['*.ts', 7, ' '], max_results: 5000, case_sensitive: true })) as {
      ok: { files: number; lines: number; truncated: boolean; matches: string[] }
    }
    expect(answer.ok.matches).toEqual(['/p/a.ts:2: alpha', `/p/a.ts:9: ${'x'.repeat(300)}`, '/p/b.ts:3: beta'])
    expect(answer.ok).toMatchObject({ files: 2, lines: 3, truncated: false })
    expect(requests[0]).toMatchObject({
      pattern: 'a',
      regex: false,
      caseSensitive: true,
      wholeWord: false,
      masks: ['*.ts'],
      roots: ['/p'],
      maxResults: 2000,
      maxFileSize: null,
    })
  })

  it.each([
    [{ pattern: 'a', paths: ['/q'] }, { roots: ['/q'], maxResults: 200 }],
    [{ pattern: 'a', max_results: 0 }, { roots: ['/p'], maxResults: 1 }],
  ])('%j searches %j', async (args, expected) => {
    const requests = fakeFind([{ kind: 'done', files: 0, lines: 0, truncated: false, cancelled: false }])
    await call('search_text', args)
    expect(requests[0]).toMatchObject(expected)
  })

  it('fails with the search error, and without a folder to search', async () => {
    fakeFind([{ kind: 'error', message: 'invalid pattern: unclosed group' }])
    expect(await call('search_text', { pattern: '(', regex: true })).toEqual({ error: 'invalid pattern: unclosed group' })
    workspace.folders = []
    expect(await call('search_text', { pattern: 'a' })).toEqual({ error: 'Nothing to search: this window has no folder; give paths.' })
  })
})

describe('find_files', () => {
  it('builds the index of the local folders first, then answers the paths only', async () => {
    workspace.folders = ['/p', 'ssh://box/srv']
    transport()
      .on('files_index', () => 3)
      .on('files_query', () => [
        { path: '/p/src/User.php', score: 9, indices: [7] },
        { path: '/p/User.txt', score: 3, indices: [3] },
      ])
    const answer = await call('find_files', { name: 'user', limit: 99_999 })
    expect(answer).toEqual({ ok: { count: 2, paths: ['/p/src/User.php', '/p/User.txt'] } })
    expect(transport().calls.map((c) => c.command)).toEqual(['files_index', 'files_query'])
    expect(calls('files_index')[0].body).toMatchObject({ roots: ['/p'] })
    expect(calls('files_query')[0].body).toEqual({ query: 'user', limit: 2000 })
  })

  // A change of the files drops the window's index (null: no index), here between the build and
  // the query; that is no answer about the files.
  it('builds again when the index was dropped before the query, and answers what it finds', async () => {
    let dropped = 1
    transport()
      .on('files_index', () => 1)
      .on('files_query', () => (dropped-- > 0 ? null : [{ path: '/p/docs/new.md', score: 9, indices: [] }]))
    expect(await call('find_files', { name: 'newmd' })).toEqual({ ok: { count: 1, paths: ['/p/docs/new.md'] } })
    expect(transport().calls.map((c) => c.command)).toEqual(['files_index', 'files_query', 'files_index', 'files_query'])
  })

  it('fails rather than answer no file when the index cannot be had', async () => {
    transport()
      .on('files_index', () => 1)
      .on('files_query', () => null)
    expect(await call('find_files', { name: 'newmd' })).toEqual({
      error: 'The file index of this window is not ready: its files kept changing while it was built. Try again.',
    })
    expect(calls('files_index').length).toBe(calls('files_query').length)
  })

  it('refuses a window without a local folder', async () => {
    workspace.folders = ['ssh://box/srv']
    expect(await call('find_files', { name: 'x' })).toEqual({ error: 'This window has no folder on this computer: open a project first.' })
  })
})

describe('the git tools', () => {
  const status = { top: '/p', branch: 'main', files: [['a.txt', ' M']], bare: false, upstream: null, ahead: 0, behind: 0 }
  function fakeGit(stdout: string) {
    const runs: unknown[] = []
    transport()
      .on('git_status', ({ body }) => ((body as { dir: string }).dir.startsWith('/p') ? status : null))
      .on('git_run', ({ body }) => {
        runs.push((body as { args: unknown }).args)
        return { status: 0, stdout, stderr: '' }
      })
    return runs
  }

  it('git_status answers the status as it is; outside a repository it says so', async () => {
    fakeGit('')
    expect(await call('git_status', {})).toEqual({ ok: status })
    expect(await call('git_status', { path: '/elsewhere' })).toEqual({ error: '/elsewhere is not inside a git repository.' })
  })

  it.each([
    [{}, ['diff', '--']],
    [{ staged: true, file: '/p/src/a.ts' }, ['diff', '--cached', '--', 'src/a.ts']],
    [{ file: 'b.ts', staged: 'yes' }, ['diff', '--', 'b.ts']],
  ])('git_diff %j runs %j', async (args, expected) => {
    const runs = fakeGit('diff --git a/x b/x\n')
    const answer = (await call('git_diff', args)) as { ok: { diff: string; truncated: boolean } }
    expect(runs).toEqual([expected])
    expect(answer.ok).toMatchObject({ diff: 'diff --git a/x b/x\n', truncated: false })
  })

  it('git_log reads the history of the repository or of one file', async () => {
    const runs = fakeGit('h1\x1fh\x1f\x1fAda\x1fa@x\x1f0\x1fHEAD -> main\x1ffirst\x1e\n')
    const answer = (await call('git_log', { file: '/p/a.txt', limit: 3 })) as { ok: { commits: unknown[] } }
    expect((runs[0] as string[]).slice(2)).toEqual(['-n', '3', '--skip', '0', '--follow', '--', 'a.txt'])
    expect(answer.ok.commits).toEqual([{ hash: 'h1', author: 'Ada', date: '1970-01-01T00:00:00.000Z', refs: ['HEAD -> main'], subject: 'first' }])
  })
})

describe('arrange_editor', () => {
  it('sets the layout and moves a tab to a column', async () => {
    const tab = newUntitled()
    const answer = (await call('arrange_editor', { layout: '2', tab: `untitled:${tab.id}`, column: 1 })) as { ok: { layout: string; columns: string[][] } }
    expect(answer.ok.layout).toBe('2')
    expect(answer.ok.columns).toEqual([[], [`untitled:${tab.id}`]])
    expect(workspace.groups[1].activeId).toBe(tab.id)
  })

  it.each([
    [{}, 'Give a layout, or a tab and the column to move it to.'],
    [{ layout: '5' }, 'Unknown layout "5" (1, 2, 3, 4, grid, rows2, rows3).'],
    [{ tab: '/p/none.ts', column: 0 }, '/p/none.ts is not open.'],
  ])('%j fails: %s', async (args, message) => {
    expect(await call('arrange_editor', args)).toEqual({ error: message })
    expect(workspace.layout).toBe('1')
  })

  it('refuses a column the layout does not have', async () => {
    const tab = newUntitled()
    expect(await call('arrange_editor', { tab: `untitled:${tab.id}`, column: 3 })).toEqual({
      error: 'Column 3 does not exist: this layout has columns 0 to 0.',
    })
  })
})

describe('open_project', () => {
  beforeEach(() => {
    transport()
      .on('fs_exists', ({ body }) => (body as { paths: string[] }).paths.map((path) => (path.startsWith('/there') ? 'dir' : null)))
      .on('tree_watch', () => null)
      .on('config_read', () => ({ text: null }))
      .on('config_write', () => null)
      .on('plugin:window|set_title', () => null)
  })

  it.each([
    ['replace', ['/there']],
    ['add', ['/p', '/there']],
  ])('%s opens the folder', async (mode, folders) => {
    const answer = await call('open_project', { path: '/there', mode })
    expect(answer).toEqual({ ok: { opened: '/there', mode, project: null, folders } })
    expect(workspace.folders).toEqual(folders)
  })

  it.each([
    [{ path: '/gone' }, '/gone does not exist.'],
    [{ path: '/there', mode: 'other' }, 'Unknown mode "other" (replace, add or new_window).'],
    [{ path: '/there', mode: 'new_window' }, 'No new window could be opened from this window.'],
  ])('%j fails: %s', async (args, message) => {
    expect(await call('open_project', args)).toEqual({ error: message })
    expect(workspace.folders).toEqual(['/p'])
  })
})

describe('notify_user', () => {
  it.each([
    ['warning', 'warning'],
    ['success', 'success'],
    ['error', 'error'],
    [undefined, 'info'],
    ['loud', 'info'],
  ])('kind %s shows a %s notice for 10 seconds', async (kind, shown) => {
    await call('notify_user', { message: 'Hi', kind })
    await tick()
    expect(toasts.at(-1)).toMatchObject({ text: 'Hi', kind: shown, timeout: 10_000 })
  })
})
