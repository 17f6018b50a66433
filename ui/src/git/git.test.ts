// @vitest-environment happy-dom
import { mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'

import { toasts } from '../dialogs/toasts'
import { translate } from '../i18n'
import { workspace } from '../workbench/model'
import { answerNext, calls, resetModel, transport } from '../workbench/model/testing'
import {
  commit,
  commitRepository,
  gitFailureText,
  gitPanelState,
  parseBranches,
  parseCommitFiles,
  parseHistory,
  resetGitPanel,
  showFileHistory,
  switchTarget,
  unstageFiles,
  type Branch,
} from './actions'
import { gitCommit, gitFileHistory, gitHistory } from './commands'
import GitPanel from './GitPanel.vue'
import {
  activeGitPath,
  gitState,
  readStatusCode,
  refreshGit,
  repositoryFor,
  repositoryOf,
  resetGitState,
  scheduleGitRefresh,
  statusItemText,
  type Repository,
} from './store'

const repo = (top: string, extra: Partial<Repository> = {}): Repository => ({
  top,
  branch: 'main',
  upstream: null,
  ahead: 0,
  behind: 0,
  changes: [],
  ignored: [],
  bare: false,
  unsafe: false,
  ...extra,
})

const status = (top: string, files: [string, string][] = [], extra = {}) => ({
  top,
  branch: 'main',
  files,
  bare: false,
  upstream: null,
  ahead: 0,
  behind: 0,
  ...extra,
})

const flush = async () => {
  for (let i = 0; i < 10; i++) await new Promise((resolve) => setTimeout(resolve, 0))
}

beforeEach(() => {
  resetModel()
  resetGitState()
  resetGitPanel()
})

afterEach(() => {
  vi.useRealTimers()
})

describe('status letters', () => {
  it.each([
    ['M ', 'modified', null],
    [' M', null, 'modified'],
    ['MM', 'modified', 'modified'],
    ['A ', 'added', null],
    ['AM', 'added', 'modified'],
    [' D', null, 'deleted'],
    ['R ', 'renamed', null],
    ['??', null, 'untracked'],
    ['UU', null, 'conflict'],
    ['AA', null, 'conflict'],
    [' T', null, 'typechange'],
  ])('%j is staged %s, not staged %s', (code, staged, unstaged) => {
    expect(readStatusCode(code)).toEqual({ staged, unstaged })
  })
})

describe('choosing the repository of a path', () => {
  const repos = [repo('/w/app'), repo('/w/app/vendor/lib'), repo('/w/other/')]
  it.each([
    ['/w/app/src/a.php', '/w/app'],
    ['/w/app/vendor/lib/x.php', '/w/app/vendor/lib'],
    ['/w/app/vendor/library/x.php', '/w/app'],
    ['/w/other/b', '/w/other/'],
    ['/w/other', '/w/other/'],
    ['/w/apple/a', undefined],
    ['/elsewhere/a', undefined],
  ])('%s lies in %s', (path, top) => {
    expect(repositoryFor(path, repos)?.top).toBe(top)
  })

  it('with no path takes the only repository, never one of several', () => {
    expect(repositoryFor(null, [repo('/one')])?.top).toBe('/one')
    expect(repositoryFor(null, repos)).toBeUndefined()
  })

  it('repositoryOf falls back to the only repository for a path outside it', () => {
    gitState.repositories = [repo('/one')]
    expect(repositoryOf('/elsewhere/x')).toBe('/one')
    gitState.repositories = repos
    expect(repositoryOf('/elsewhere/x')).toBeUndefined()
    expect(repositoryOf('/w/app/x')).toBe('/w/app')
  })
})

describe('status bar text', () => {
  const nb = '\u00a0'
  const changed = [{ path: '/r/a', rel: 'a', code: ' M', staged: null, unstaged: 'modified' as const }]
  it.each([
    ['clean, alone', repo('/r'), false, 'main'],
    ['changed, among several', repo('/w/r', { changes: changed }), true, `r:${nb}main${nb}·${nb}1`],
    ['no branch', repo('/r', { branch: null }), false, 'no branch'],
    ['bare', repo('/srv/r.git', { bare: true }), false, `--bare${nb}(main)`],
  ])('%s', (_name, r, multiple, text) => {
    expect(statusItemText(r, multiple, 'no branch')).toBe(text)
  })
})

describe('refresh scheduling', () => {
  beforeEach(() => {
    vi.useFakeTimers()
    workspace.folders = ['/w']
    transport()
      .on('git_repositories', () => ['/w'])
      .on('git_status', () => status('/w'))
  })

  const statusCalls = () => calls('git_status').length
  const run = async (ms: number) => {
    await vi.advanceTimersByTimeAsync(ms)
  }

  it.each([
    // delays of the calls, each made `gap` ms after the previous, and when the refresh runs
    ['one call waits its delay', [600], 0, 600],
    ['a later call with a shorter delay comes first', [1500, 200], 100, 300],
    ['calls that keep coming move it later', [600, 600, 600], 400, 1400],
    ['a burst is served 3 s after its first call', [600, 600, 600, 600, 600, 600], 500, 3000],
  ])('%s', async (_name, delays, gap, at) => {
    for (const [i, delay] of delays.entries()) {
      if (i > 0) await run(gap)
      scheduleGitRefresh(delay)
    }
    const elapsed = gap * (delays.length - 1)
    await run(at - elapsed - 1)
    expect(statusCalls()).toBe(0)
    await run(1)
    expect(statusCalls()).toBe(1)
    await run(5000)
    expect(statusCalls()).toBe(1)
  })

  it('a request during a refresh is served by one more refresh after it', async () => {
    let release: () => void = () => undefined
    transport().on('git_status', () => new Promise((resolve) => (release = () => resolve(status('/w')))))
    const first = refreshGit()
    await run(0)
    void refreshGit()
    void refreshGit()
    release()
    await run(0)
    release()
    await first
    expect(statusCalls()).toBe(2)
  })
})

describe('reading the repositories', () => {
  it('joins files to the top, keeps ignored ones apart, lists a repository once, and says which git refused', async () => {
    workspace.folders = ['/w', '/w/sub', 'ssh://srv/x']
    transport()
      .on('git_repositories', ({ body }) => ((body as { dir: string }).dir === '/w' ? ['/w', '/w/sub', '/w/mine'] : ['/w/sub']))
      .on('git_status', ({ body }) => {
        const dir = (body as { dir: string }).dir
        if (dir === '/w') return status('/w', [['src/a.c', ' M'], ['new.txt', '??'], ['build/', '!!']], { upstream: 'origin/main', ahead: 2 })
        if (dir === '/w/sub') return status('/w/sub', [], { branch: null })
        return null
      })
      .on('git_run', ({ body }) => ({
        status: 128,
        stdout: '',
        stderr: (body as { top: string }).top === '/w/mine' ? "fatal: detected dubious ownership in repository at '/w/mine'\n" : 'fatal: not a git repository\n',
      }))
    await refreshGit()
    expect(calls('git_repositories').map((c) => (c.body as { dir: string }).dir)).toEqual(['/w', '/w/sub'])
    const [main, sub, mine] = gitState.repositories
    expect(main).toMatchObject({ top: '/w', upstream: 'origin/main', ahead: 2, ignored: ['/w/build/'] })
    expect(main!.changes.map((c) => [c.path, c.staged, c.unstaged])).toEqual([
      ['/w/src/a.c', null, 'modified'],
      ['/w/new.txt', null, 'untracked'],
    ])
    expect(sub).toMatchObject({ top: '/w/sub', branch: null })
    expect(mine).toMatchObject({ top: '/w/mine', unsafe: true })
    expect(gitState.repositories).toHaveLength(3)

    // The repository lists are kept for a minute; the statuses are read every time.
    await refreshGit()
    expect(calls('git_repositories')).toHaveLength(2)
    expect(calls('git_status')).toHaveLength(6)
  })

  it('reads server folders through their connection, with tops in the ssh:// form', async () => {
    workspace.folders = ['ssh://srv/srv/app']
    transport()
      .on('ssh_git_repositories', () => ({ git: true, repos: ['/srv', '/srv/app/site.git', '/srv/app/theirs'], bare: ['/srv/app/site.git'] }))
      .on('ssh_git_status', ({ body }) => {
        const { top, bare } = body as { top: string; bare: boolean }
        if (top === '/srv/app/theirs') throw { rudi: 'ssh.gitUnsafe', message: 'git refuses /srv/app/theirs: owned by another user' }
        return status(top, bare ? [] : [["it's.txt", ' M']], { bare })
      })
      .on('ssh_git_trust', () => null)
      .on('ssh_git_run', () => ({ status: 0, stdout: '', stderr: '' }))
    await refreshGit()
    expect(calls('ssh_git_repositories').map((c) => c.body)).toEqual([{ id: 'srv', dir: '/srv/app' }])
    expect(calls('ssh_git_status').map((c) => c.body)).toEqual([
      { id: 'srv', top: '/srv', bare: false },
      { id: 'srv', top: '/srv/app/site.git', bare: true },
      { id: 'srv', top: '/srv/app/theirs', bare: false },
    ])
    const [top, site, theirs] = gitState.repositories
    expect(top!.changes.map((c) => c.path)).toEqual(["ssh://srv/srv/it's.txt"])
    expect(site).toMatchObject({ top: 'ssh://srv/srv/app/site.git', bare: true })
    expect(theirs).toMatchObject({ top: 'ssh://srv/srv/app/theirs', unsafe: true })
    expect(repositoryFor('ssh://srv/srv/app/x.php', gitState.repositories)?.top).toBe('ssh://srv/srv')

    // Every git run of a server repository goes to its server, the message as input.
    await commit('ssh://srv/srv', 'from the panel')
    expect(calls('ssh_git_run').map((c) => c.body)).toEqual([{ id: 'srv', top: '/srv', args: ['commit', '-F', '-'], input: 'from the panel' }])
    expect(calls('git_run')).toEqual([])
  })

  it('says when a server has no git and when it does not answer in time', async () => {
    workspace.folders = ['ssh://bare/srv/app', 'ssh://slow/srv/site']
    transport().on('ssh_git_repositories', ({ body }) =>
      (body as { id: string }).id === 'bare' ? { git: false, repos: [], bare: [] } : new Promise(() => undefined),
    )
    vi.useFakeTimers()
    try {
      const done = refreshGit()
      await vi.advanceTimersByTimeAsync(30_000)
      await done
    } finally {
      vi.useRealTimers()
    }
    expect(gitState.serverNotes).toEqual([
      { folder: 'ssh://bare/srv/app', kind: 'noGit' },
      { folder: 'ssh://slow/srv/site', kind: 'slow' },
    ])
    const panel = mount(GitPanel)
    await nextTick()
    const notes = panel.findAll('[data-test=git-server-note]').map((n) => n.text())
    expect(notes).toEqual([
      translate('git.serverNoGit', { folder: 'ssh://bare/srv/app' }),
      translate('git.serverSlow', { folder: 'ssh://slow/srv/site' }),
    ])
    panel.unmount()
  })

  it('a project folder inside a repository git refuses shows that repository as refused', async () => {
    workspace.folders = ['/home/other/repo/src', '/plain']
    transport()
      .on('git_repositories', () => [])
      .on('git_status', () => null)
      .on('git_run', ({ body }) =>
        (body as { top: string }).top.startsWith('/home/other')
          ? { status: 128, stdout: '', stderr: "fatal: detected dubious ownership in repository at '/home/other/repo'\nTo add an exception...\n" }
          : { status: 128, stdout: '', stderr: 'fatal: not a git repository (or any of the parent directories): .git\n' },
      )
    await refreshGit()
    expect(gitState.repositories.map((r) => [r.top, r.unsafe])).toEqual([['/home/other/repo', true]])
  })

  it('a failing back end leaves no repository and no error', async () => {
    workspace.folders = ['/w']
    transport().on('git_repositories', () => {
      throw { rudi: 'io', message: 'gone', detail: null }
    })
    await refreshGit()
    expect(gitState).toMatchObject({ repositories: [], loaded: true })
  })
})

describe('git output', () => {
  it.each([
    ['*** Please tell me who you are.\n\nRun\n', 'git.error.identity'],
    ['error: Your local changes to the following files would be overwritten by checkout:\n', 'git.error.overwritten'],
    ["error: The branch 'x' is not fully merged.\n", 'git.error.notMerged'],
    ['CONFLICT (content): Merge conflict in a\nAutomatic merge failed\n', 'git.error.conflict'],
    ['On branch main\nnothing to commit, working tree clean\n', 'git.error.nothingToCommit'],
    ["fatal: a branch named 'x' already exists\n", 'git.error.branchExists'],
    ["fatal: 'a..b' is not a valid branch name\n", 'git.error.badBranchName'],
    ["error: Cannot delete branch 'main' checked out at '/w'\n", 'git.error.deleteCurrent'],
  ])('%j is said in the user\'s words', (stderr, key) => {
    expect(gitFailureText({ status: 1, stdout: '', stderr })).toBe(translate(key))
  })

  it('an unknown failure shows git\'s first lines', () => {
    expect(gitFailureText({ status: 128, stdout: '', stderr: 'fatal: one\nhint: two\nhint: three\nhint: four\n' })).toBe('fatal: one\nhint: two\nhint: three')
  })

  it('reads the history records, with refs, parents and a subject holding the separator', () => {
    const record = (fields: string[]) => fields.join('\x1f') + '\x1e\n'
    const text =
      record(['h2', 'h2s', 'h1 hx', 'Ann', 'a@x', '1700000000', 'HEAD -> main, origin/main', 'merge it']) +
      record(['h1', 'h1s', '', 'Bo', 'b@x', '1600000000', '', 'first\x1fodd'])
    expect(parseHistory(text)).toEqual([
      { hash: 'h2', short: 'h2s', parents: ['h1', 'hx'], author: 'Ann', email: 'a@x', time: 1700000000, refs: ['HEAD -> main', 'origin/main'], subject: 'merge it' },
      { hash: 'h1', short: 'h1s', parents: [], author: 'Bo', email: 'b@x', time: 1600000000, refs: [], subject: 'first\x1fodd' },
    ])
  })

  it('reads the files of a commit, renames with their source', () => {
    expect(parseCommitFiles('M\tsrc/a.c\nR087\told name.txt\tnew name.txt\nD\tgone\n\n')).toEqual([
      { kind: 'M', path: 'src/a.c', from: null },
      { kind: 'R', path: 'new name.txt', from: 'old name.txt' },
      { kind: 'D', path: 'gone', from: null },
    ])
  })

  it('reads branches, leaving out a remote\'s HEAD, and switches to a remote one by its own name', () => {
    const lines = [
      'refs/heads/main\tmain\t*\torigin/main\t[ahead 1]\t1700000000',
      'refs/heads/topic\ttopic\t \t\t\t1600000000',
      'refs/remotes/origin/HEAD\torigin\t \t\t\t1700000000',
      'refs/remotes/origin/feature/x\torigin/feature/x\t \t\t\t1500000000',
    ].join('\n')
    const branches = parseBranches(lines + '\n')
    expect(branches.map((b) => [b.name, b.remote, b.current, b.upstream])).toEqual([
      ['main', false, true, 'origin/main'],
      ['topic', false, false, null],
      ['origin/feature/x', true, false, null],
    ])
    expect(branches.map((b: Branch) => switchTarget(b))).toEqual(['main', 'topic', 'feature/x'])
  })
})

describe('unstaging', () => {
  beforeEach(() => {
    workspace.folders = []
  })

  it('before the first commit the files leave the index instead', async () => {
    const runs: string[][] = []
    transport().on('git_run', ({ body }) => {
      const args = (body as { args: string[] }).args
      runs.push(args)
      if (args[0] === 'restore') return { status: 128, stdout: '', stderr: 'fatal: could not resolve HEAD\n' }
      return { status: 0, stdout: '', stderr: '' }
    })
    await unstageFiles('/w', ['a b.txt'])
    expect(runs).toEqual([
      ['restore', '--staged', '--', 'a b.txt'],
      ['rm', '--cached', '-r', '-q', '--', 'a b.txt'],
    ])
  })

  it('another failure is reported, not retried', async () => {
    transport().on('git_run', () => ({ status: 1, stdout: '', stderr: "error: pathspec 'x' did not match any file(s) known to git\n" }))
    await expect(unstageFiles('/w', ['x'])).rejects.toThrow("pathspec 'x'")
    expect(calls('git_run')).toHaveLength(1)
  })
})

describe('commands', () => {
  const lastToast = () => toasts[toasts.length - 1]?.text

  it('history and commit pick the repository of the path, else the only one, else say why', () => {
    gitState.repositories = []
    gitHistory()
    expect(lastToast()).toContain('No Git repository')
    gitState.repositories = [repo('/a'), repo('/b')]
    activeGitPath.value = '/elsewhere/x'
    gitHistory()
    expect(lastToast()).toContain('more than one repository')
    activeGitPath.value = '/b/file'
    gitHistory()
    expect(gitPanelState).toMatchObject({ tab: 'history', history: { top: '/b', rel: null } })
    expect(workspace.bottomTool).toBe('git')

    gitState.repositories = [repo('/bare', { bare: true }), repo('/b')]
    activeGitPath.value = '/bare/x'
    gitCommit()
    expect(commitRepository('/bare/x')?.top).toBe('/b')
    expect(gitPanelState.tab).toBe('changes')
  })

  it('file history follows the file in its repository and says when there is none', () => {
    gitState.repositories = [repo('/w')]
    gitFileHistory({ path: '/w/src/a.c' }, undefined)
    expect(gitPanelState.history).toMatchObject({ top: '/w', rel: 'src/a.c' })
    expect(showFileHistory('/other/b')).toBe(false)
    gitFileHistory(null, '/other/b')
    expect(lastToast()).toBe('This file is not in a Git repository.')
  })
})

describe('the panel', () => {
  it('says plainly which repositories it cannot show, and stages a file with a click', async () => {
    const runs: string[][] = []
    transport()
      .on('git_run', ({ body }) => {
        runs.push((body as { args: string[] }).args)
        return { status: 0, stdout: '', stderr: '' }
      })
      .on('git_repositories', () => [])
    gitState.loaded = true
    gitState.repositories = [
      repo('/w/bare.git', { bare: true }),
      repo('/w/theirs', { unsafe: true }),
      repo('/w/mine', { changes: [{ path: '/w/mine/a b.txt', rel: 'a b.txt', code: '??', staged: null, unstaged: 'untracked' }] }),
    ]
    const wrapper = mount(GitPanel)
    await nextTick()
    expect(wrapper.find('[data-test=git-bare]').exists()).toBe(true)
    expect(wrapper.find('[data-test=git-unsafe]').text()).toContain('safe.directory /w/theirs')
    expect(wrapper.findAll('[data-test=git-message]')).toHaveLength(1)
    const row = wrapper.find('[data-test=git-change]')
    expect(row.attributes('data-state')).toBe('U')
    await row.find('[data-test=git-stage]').trigger('click')
    await flush()
    expect(runs[0]).toEqual(['add', '-A', '--', 'a b.txt'])
    wrapper.unmount()
  })

  it('discards a file\'s changes only once the user confirms', async () => {
    const runs: string[][] = []
    transport()
      .on('git_run', ({ body }) => {
        runs.push((body as { args: string[] }).args)
        return { status: 0, stdout: '', stderr: '' }
      })
      .on('git_repositories', () => [])
    gitState.loaded = true
    gitState.repositories = [repo('/w', { changes: [{ path: '/w/a', rel: 'a', code: ' M', staged: null, unstaged: 'modified' }] })]
    const wrapper = mount(GitPanel)
    await nextTick()
    for (const [answer, expected] of [['cancel', []], ['discard', [['restore', '--worktree', '--', 'a']]]] as const) {
      await wrapper.find('[data-test=git-discard]').trigger('click')
      await answerNext(answer)
      await flush()
      expect(runs).toEqual(expected)
    }
    wrapper.unmount()
  })
})
