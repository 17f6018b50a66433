// The window's git state: the repositories of its local project folders with their branch and
// changed files, the path that decides which repository the window is "in", and the refresh that
// requests of all kinds (start-up, saves, tree changes, focus) fold into one git run.
import { reactive, ref } from 'vue'
import { backend } from '../backend'
import { settings } from '../settings'
import { localFolders, parseRemotePath, remotePath, workspace } from '../workbench/model'

export type ChangeKind = 'modified' | 'added' | 'deleted' | 'renamed' | 'copied' | 'untracked' | 'conflict' | 'typechange'

// One file of `git status`: where it is, and what changed in the index (staged) and in the work
// tree (not staged). A side with no change is null.
export interface GitChange {
  path: string
  rel: string
  code: string
  staged: ChangeKind | null
  unstaged: ChangeKind | null
}

export interface Repository {
  top: string
  branch: string | null
  upstream: string | null
  ahead: number
  behind: number
  changes: GitChange[]
  ignored: string[]
  bare: boolean
  // git refused to work in it (a folder owned by another user).
  unsafe: boolean
}

const SIDE: Record<string, ChangeKind> = {
  M: 'modified',
  A: 'added',
  D: 'deleted',
  R: 'renamed',
  C: 'copied',
  T: 'typechange',
}
const CONFLICTS = new Set(['DD', 'AU', 'UD', 'UA', 'DU', 'AA', 'UU'])

// The two letters of git's short format, read as a staged and an unstaged change.
export function readStatusCode(code: string): { staged: ChangeKind | null; unstaged: ChangeKind | null } {
  if (code === '??') return { staged: null, unstaged: 'untracked' }
  if (CONFLICTS.has(code)) return { staged: null, unstaged: 'conflict' }
  return { staged: SIDE[code[0] ?? ''] ?? null, unstaged: SIDE[code[1] ?? ''] ?? null }
}

// The letter shown for a change.
export function changeLetter(kind: ChangeKind): string {
  switch (kind) {
    case 'untracked':
      return 'U'
    case 'conflict':
      return '!'
    default:
      return kind[0]!.toUpperCase()
  }
}

function separatorOf(top: string): string {
  return top.includes('\\') && !top.includes('/') ? '\\' : '/'
}

export function joinTop(top: string, rel: string): string {
  const sep = separatorOf(top)
  const base = top.endsWith(sep) ? top.slice(0, -1) : top
  return base + sep + (sep === '\\' ? rel.replace(/\//g, '\\') : rel)
}

// Folder names as git and the window write them compare equal after this: one kind of slash,
// no slash at the end (the root stays "/").
export function normalizePath(path: string): string {
  const forward = path.replace(/\\/g, '/')
  const trimmed = forward.replace(/\/+$/, '')
  return trimmed === '' && forward.startsWith('/') ? '/' : trimmed
}

export function isInsideTop(path: string, top: string): boolean {
  const p = normalizePath(path)
  const t = normalizePath(top)
  if (t === '/') return p.startsWith('/')
  return p === t || p.startsWith(t + '/')
}

export function relativeTo(top: string, path: string): string {
  const p = normalizePath(path)
  const t = normalizePath(top)
  if (p === t) return ''
  return t === '/' ? p.slice(1) : p.slice(t.length + 1)
}

// The repository whose top is the longest one containing the path; with no path, the only
// repository when there is exactly one.
export function repositoryFor(path: string | null | undefined, repositories: readonly Repository[]): Repository | undefined {
  if (!path) return repositories.length === 1 ? repositories[0] : undefined
  let best: Repository | undefined
  for (const repo of repositories) {
    if (!isInsideTop(path, repo.top)) continue
    if (!best || normalizePath(repo.top).length > normalizePath(best.top).length) best = repo
  }
  return best
}

interface StatusReply {
  top: string
  branch: string | null
  files: [string, string][]
  bare: boolean
  upstream: string | null
  ahead: number
  behind: number
}

export function repositoryFromStatus(reply: StatusReply): Repository {
  const changes: GitChange[] = []
  const ignored: string[] = []
  for (const entry of reply.files ?? []) {
    if (!Array.isArray(entry) || typeof entry[0] !== 'string' || typeof entry[1] !== 'string') continue
    const [rel, code] = entry
    const path = joinTop(reply.top, rel)
    if (code === '!!') ignored.push(path)
    else changes.push({ path, rel, code, ...readStatusCode(code) })
  }
  return {
    top: reply.top,
    branch: reply.branch ?? null,
    upstream: reply.upstream ?? null,
    ahead: reply.ahead ?? 0,
    behind: reply.behind ?? 0,
    changes,
    ignored,
    bare: reply.bare === true,
    unsafe: false,
  }
}

// Why a server folder shows no git information: its server has no git program, or it did not
// answer in time.
export interface ServerGitNote {
  folder: string
  kind: 'noGit' | 'slow'
}

// The git state of the window. `projectRepositories` and `serverNotes` are replaced as a whole
// by each refresh.
export const gitState = reactive({
  repositories: [] as Repository[],
  serverNotes: [] as ServerGitNote[],
  loaded: false,
  refreshing: false,
})
export const projectRepositories = (): Repository[] => gitState.repositories

// The active tab's path for git (local, or "ssh://" for a server file), or the file-tree entry
// clicked last.
export const activeGitPath = ref<string | null>(null)

// The repository top that holds the path, else the only repository of the project, else none.
export function repositoryOf(path?: string | null): string | undefined {
  const repos = gitState.repositories
  if (path) {
    const found = repositoryFor(path, repos)
    if (found) return found.top
  }
  return repos.length === 1 ? repos[0]!.top : undefined
}

// The repository the window is in now: the one of `activeGitPath` (see `repositoryFor`).
export function currentRepository(): Repository | undefined {
  return repositoryFor(activeGitPath.value, gitState.repositories)
}

export function findRepository(top: string | null | undefined): Repository | undefined {
  if (!top) return undefined
  const wanted = normalizePath(top)
  return gitState.repositories.find((repo) => normalizePath(repo.top) === wanted)
}

// ---------------------------------------------------------------------------------------------
// Reading the repositories

export const REPOSITORY_LIST_MS = 60_000
const listCache = new Map<string, { at: number; tops: string[] }>()

async function repositoriesBelow(folder: string): Promise<string[]> {
  const cached = listCache.get(folder)
  if (cached && Date.now() - cached.at < REPOSITORY_LIST_MS) return cached.tops
  let tops: string[] = []
  try {
    const answer = await backend.gitRepositories(folder)
    tops = Array.isArray(answer) ? answer.filter((top): top is string => typeof top === 'string') : []
  } catch {
    tops = []
  }
  // A folder inside a repository that git does not trust is not listed at all: git names it
  // when asked, so that the panel can say why it shows nothing.
  if (!tops.some((top) => isInsideTop(folder, top))) {
    const refused = await refusedAsUnsafe(folder)
    if (refused) tops = [refused, ...tops]
  }
  listCache.set(folder, { at: Date.now(), tops })
  return tops
}

// git answers no status in a repository it does not trust; asking it to name the top says why.
// Answers the refused repository's folder, or null.
async function refusedAsUnsafe(dir: string): Promise<string | null> {
  try {
    const output = (await backend.gitRun(dir, ['rev-parse', '--show-toplevel'], null)) as { status: number | null; stderr: string }
    if (output.status === 0 || !/safe\.directory|dubious ownership/i.test(output.stderr ?? '')) return null
    return /repository at '([^'\n]+)'/.exec(output.stderr)?.[1] ?? dir
  } catch {
    return null
  }
}

async function readRepository(top: string): Promise<Repository | null> {
  let reply: StatusReply | null = null
  try {
    reply = (await backend.gitStatus(top)) as StatusReply | null
  } catch {
    reply = null
  }
  if (reply && typeof reply.top === 'string') return repositoryFromStatus(reply)
  if ((await refusedAsUnsafe(top)) !== null)
    return { top, branch: null, upstream: null, ahead: 0, behind: 0, changes: [], ignored: [], bare: false, unsafe: true }
  return null
}

// ---------------------------------------------------------------------------------------------
// Repositories on servers: the same records, their tops written "ssh://<connection>/<path>", read
// through the connection's git commands.

// How long the panel waits for a server before it gives up on it.
export const REMOTE_GIT_MS = 30_000

function withinTime<T>(work: Promise<T>): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('timeout')), REMOTE_GIT_MS)
    work.then(
      (value) => {
        clearTimeout(timer)
        resolve(value)
      },
      (error) => {
        clearTimeout(timer)
        reject(error)
      },
    )
  })
}

const remoteBare = new Set<string>()
// Server folders whose server answered that it has no git program (kept with their list).
const remoteWithoutGit = new Set<string>()

const isTimeout = (error: unknown) => error instanceof Error && error.message === 'timeout'

async function remoteRepositoriesBelow(folder: string, notes: ServerGitNote[]): Promise<string[]> {
  const remote = parseRemotePath(folder)
  if (!remote) return []
  const cached = listCache.get(folder)
  if (cached && Date.now() - cached.at < REPOSITORY_LIST_MS) {
    if (remoteWithoutGit.has(folder)) notes.push({ folder, kind: 'noGit' })
    return cached.tops
  }
  let tops: string[] = []
  try {
    const answer = (await withinTime(backend.sshGitRepositories(remote.connection, remote.path))) as {
      git?: unknown
      repos?: unknown
      bare?: unknown
    }
    const list = (value: unknown) => (Array.isArray(value) ? value.filter((top): top is string => typeof top === 'string') : [])
    tops = list(answer?.repos).map((top) => remotePath(remote.connection, top))
    for (const top of list(answer?.bare)) remoteBare.add(remotePath(remote.connection, top))
    if (answer?.git === false) {
      remoteWithoutGit.add(folder)
      notes.push({ folder, kind: 'noGit' })
    } else {
      remoteWithoutGit.delete(folder)
    }
  } catch (error) {
    // Not kept: the server may only be connecting yet.
    if (isTimeout(error)) notes.push({ folder, kind: 'slow' })
    return []
  }
  listCache.set(folder, { at: Date.now(), tops })
  return tops
}

async function readRemoteRepository(top: string, notes: ServerGitNote[]): Promise<Repository | null> {
  const remote = parseRemotePath(top)
  if (!remote) return null
  try {
    const reply = (await withinTime(backend.sshGitStatus(remote.connection, remote.path, remoteBare.has(top)))) as StatusReply | null
    if (!reply || typeof reply.top !== 'string') return null
    return repositoryFromStatus({ ...reply, top })
  } catch (error) {
    if ((error as { rudi?: string } | null)?.rudi === 'ssh.gitUnsafe')
      return { top, branch: null, upstream: null, ahead: 0, behind: 0, changes: [], ignored: [], bare: false, unsafe: true }
    if (isTimeout(error)) notes.push({ folder: top, kind: 'slow' })
    return null
  }
}

// Lets git work in a server repository that another user owns, then reads it again.
export async function trustRemoteRepository(top: string): Promise<void> {
  const remote = parseRemotePath(top)
  if (!remote) return
  await backend.sshGitTrust(remote.connection, remote.path)
  await refreshGit()
}

// git in a repository of this computer or, for an "ssh://" top, on its server.
export function runGit(top: string, args: string[], input: string | null = null): Promise<unknown> {
  const remote = parseRemotePath(top)
  return remote ? backend.sshGitRun(remote.connection, remote.path, args, input) : backend.gitRun(top, args, input)
}

async function readAll(notes: ServerGitNote[]): Promise<Repository[]> {
  if (settings.git_status === false) return []
  const tops: string[] = []
  const seen = new Set<string>()
  const add = (top: string) => {
    const key = normalizePath(top)
    if (seen.has(key)) return
    seen.add(key)
    tops.push(top)
  }
  for (const folder of localFolders()) for (const top of await repositoriesBelow(folder)) add(top)
  const serverFolders = workspace.folders.filter((folder) => folder.startsWith('ssh://'))
  for (const tops of await Promise.all(serverFolders.map((folder) => remoteRepositoriesBelow(folder, notes)))) for (const top of tops) add(top)
  const repos = await Promise.all(tops.map((top) => (top.startsWith('ssh://') ? readRemoteRepository(top, notes) : readRepository(top))))
  const unique = new Map<string, Repository>()
  for (const repo of repos) if (repo && !unique.has(normalizePath(repo.top))) unique.set(normalizePath(repo.top), repo)
  return [...unique.values()]
}

let running: Promise<void> | null = null
let again = false

// Reads every repository now. A request while a refresh runs is served by one more refresh after it.
export function refreshGit(): Promise<void> {
  if (running) {
    again = true
    return running
  }
  running = (async () => {
    gitState.refreshing = true
    try {
      do {
        again = false
        const notes: ServerGitNote[] = []
        gitState.repositories = await readAll(notes)
        gitState.serverNotes = notes
        gitState.loaded = true
      } while (again)
    } finally {
      gitState.refreshing = false
      running = null
    }
  })()
  return running
}

export const DEFAULT_REFRESH_MS = 600
export const LONGEST_WAIT_MS = 3000
let timer: ReturnType<typeof setTimeout> | null = null
let burstDeadline = 0

// One refresh after the delay; calls that keep coming move it later, but never past 3 s after
// the first call of the burst.
export function scheduleGitRefresh(delay: number = DEFAULT_REFRESH_MS): void {
  const now = Date.now()
  if (timer === null) burstDeadline = now + LONGEST_WAIT_MS
  else clearTimeout(timer)
  const at = Math.min(now + Math.max(0, delay), burstDeadline)
  timer = setTimeout(() => {
    timer = null
    void refreshGit().catch(() => undefined)
  }, at - now)
}

// Forgets the cached repository lists (a folder may have become a repository).
export function forgetRepositoryLists(): void {
  listCache.clear()
  remoteBare.clear()
  remoteWithoutGit.clear()
}

// For tests: a fresh state.
export function resetGitState(): void {
  if (timer !== null) clearTimeout(timer)
  timer = null
  running = null
  again = false
  listCache.clear()
  remoteBare.clear()
  remoteWithoutGit.clear()
  gitState.repositories = []
  gitState.serverNotes = []
  gitState.loaded = false
  gitState.refreshing = false
  activeGitPath.value = null
}

const NBSP = '\u00a0'

export function repositoryName(top: string): string {
  return normalizePath(top).split('/').pop() || top
}

// The status bar's text for a repository (after its branch icon).
export function statusItemText(repo: Repository, multiple: boolean, noBranch: string): string {
  let text = multiple ? `${repositoryName(repo.top)}:${NBSP}` : ''
  const branch = repo.branch || noBranch
  text += repo.bare ? `--bare${NBSP}(${branch})` : branch
  if (repo.changes.length > 0) text += `${NBSP}·${NBSP}${repo.changes.length}`
  return text
}
