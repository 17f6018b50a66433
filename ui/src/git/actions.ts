// What the git panel does through `git_run`: stage, unstage, commit, the history of a repository or
// of one file, the files of a commit, the branch list and switching branches; and the panel's page
// state, which commands and the status bar set.
import { reactive } from 'vue'
import { translate } from '../i18n'
import { workspace } from '../workbench/model'
import { refreshGitGutters } from '../editor/gutters'
import { findRepository, refreshGit, relativeTo, repositoryFor, runGit, gitState, type Repository } from './store'

export type GitPage = 'changes' | 'history'

export interface HistoryTarget {
  top: string
  // A file's path relative to the top for a file's history, else null.
  rel: string | null
  // Raised for every request, so that the same target is read again.
  version: number
}

export const gitPanelState = reactive({
  tab: 'changes' as GitPage,
  // The top folder whose branches the panel lists, or null.
  branchesOf: null as string | null,
  // The top folder whose commit message box has the focus, or null.
  commitFor: null as string | null,
  history: null as HistoryTarget | null,
})

let historyVersion = 0

// Shows the git tool window at a page.
export function showGitPage(page: GitPage): void {
  workspace.focusMode = false
  workspace.bottomTool = 'git'
  gitPanelState.tab = page
}

export function showHistory(top: string, rel: string | null = null): void {
  historyVersion += 1
  gitPanelState.history = { top, rel, version: historyVersion }
  showGitPage('history')
}

// Shows a file's history; false when the file is in no repository of the project.
export function showFileHistory(path: string): boolean {
  const repo = repositoryFor(path, gitState.repositories)
  if (!repo || repo.bare || repo.unsafe) return false
  showHistory(repo.top, relativeTo(repo.top, path))
  return true
}

// ---------------------------------------------------------------------------------------------
// Running git

export interface GitOutput {
  status: number | null
  stdout: string
  stderr: string
}

// A failure of git itself (it ran and refused): what the toast shows.
export class GitFailure extends Error {
  constructor(readonly output: GitOutput) {
    super(gitFailureText(output))
  }
}

const FAILURES: [RegExp, string][] = [
  [/Please tell me who you are|Author identity unknown|unable to auto-detect email address|empty ident name/i, 'git.error.identity'],
  [/would be overwritten by/i, 'git.error.overwritten'],
  [/is not fully merged/i, 'git.error.notMerged'],
  [/^CONFLICT|Automatic merge failed|fix conflicts and then commit/m, 'git.error.conflict'],
  [/nothing to commit|nothing added to commit|no changes added to commit/i, 'git.error.nothingToCommit'],
  [/Aborting commit due to empty commit message/i, 'git.error.emptyMessage'],
  [/a branch named .* already exists|already exists/i, 'git.error.branchExists'],
  [/is not a valid branch name/i, 'git.error.badBranchName'],
  [/cannot delete branch .* (checked out|used by worktree)/i, 'git.error.deleteCurrent'],
]

// The sentence for a git run that ended with a non-zero status: a known case in the user's
// words, else the first lines git wrote.
export function gitFailureText(output: GitOutput): string {
  const all = `${output.stderr ?? ''}\n${output.stdout ?? ''}`
  for (const [pattern, key] of FAILURES) if (pattern.test(all)) return translate(key)
  const lines = all
    .split('\n')
    .map((line) => line.trim())
    .filter(Boolean)
    .slice(0, 3)
  return lines.length ? lines.join('\n') : translate('git.error.unknown', { status: String(output.status) })
}

async function git(top: string, args: string[], input: string | null = null): Promise<GitOutput> {
  return (await runGit(top, args, input)) as GitOutput
}

// Runs git and answers its standard output; a non-zero status throws a `GitFailure`.
export async function gitOk(top: string, args: string[], input: string | null = null): Promise<string> {
  const output = await git(top, args, input)
  if (output.status !== 0) throw new GitFailure(output)
  return output.stdout
}

// After git changed HEAD or the index here: the panel reads the repositories again, and the
// editors' gutters compare with the new HEAD at once, not at the window's next focus.
async function changedByGit(): Promise<void> {
  refreshGitGutters()
  await refreshGit()
}

// The files, as paths relative to the top ("/" between folders).
export async function stageFiles(top: string, rels: string[] | null): Promise<void> {
  await gitOk(top, rels ? ['add', '-A', '--', ...rels] : ['add', '-A'])
  await changedByGit()
}

export async function unstageFiles(top: string, rels: string[]): Promise<void> {
  const output = await git(top, ['restore', '--staged', '--', ...rels])
  if (output.status !== 0) {
    // Before the first commit there is no HEAD to restore from: the files leave the index.
    if (!/could not resolve HEAD|bad revision|unknown revision|ambiguous argument 'HEAD'/i.test(output.stderr)) throw new GitFailure(output)
    await gitOk(top, ['rm', '--cached', '-r', '-q', '--', ...rels])
  }
  await changedByGit()
}

// Tracked files only: their work-tree changes since the index are lost.
export async function discardChanges(top: string, rels: string[]): Promise<void> {
  await gitOk(top, ['restore', '--worktree', '--', ...rels])
  await changedByGit()
}

export async function commit(top: string, message: string, amend = false): Promise<void> {
  await gitOk(top, ['commit', '-F', '-', ...(amend ? ['--amend'] : [])], message)
  await changedByGit()
}

export async function lastCommitMessage(top: string): Promise<string> {
  return (await gitOk(top, ['log', '-1', '--format=%B'])).replace(/\s+$/, '')
}

// ---------------------------------------------------------------------------------------------
// History

export interface Commit {
  hash: string
  short: string
  parents: string[]
  author: string
  email: string
  time: number
  refs: string[]
  subject: string
}

export const HISTORY_FORMAT = '--format=%H%x1f%h%x1f%P%x1f%an%x1f%ae%x1f%at%x1f%D%x1f%s%x1e'
export const HISTORY_PAGE = 100

export function historyArgs(rel: string | null, skip = 0, limit = HISTORY_PAGE): string[] {
  const args = ['log', HISTORY_FORMAT, '-n', String(limit), '--skip', String(skip)]
  if (rel) args.push('--follow', '--', rel)
  return args
}

export function parseHistory(text: string): Commit[] {
  const commits: Commit[] = []
  for (const record of text.split('\x1e')) {
    const fields = record.replace(/^\n+/, '').split('\x1f')
    if (fields.length < 8 || !fields[0]) continue
    const [hash, short, parents, author, email, time, refs, ...subject] = fields
    commits.push({
      hash: hash!,
      short: short!,
      parents: parents ? parents.split(' ').filter(Boolean) : [],
      author: author!,
      email: email!,
      time: Number(time) || 0,
      refs: refs ? refs.split(', ').filter(Boolean) : [],
      subject: subject.join('\x1f').replace(/\n+$/, ''),
    })
  }
  return commits
}

export async function readHistory(target: HistoryTarget, skip = 0): Promise<Commit[]> {
  return parseHistory(await gitOk(target.top, historyArgs(target.rel, skip)))
}

export interface CommitFile {
  kind: string
  path: string
  // The path before a rename or copy.
  from: string | null
}

// `show --name-status` lines: a status (R and C with a score) and one or two tab-separated paths.
export function parseCommitFiles(text: string): CommitFile[] {
  const files: CommitFile[] = []
  for (const line of text.split('\n')) {
    if (!line.trim()) continue
    const parts = line.split('\t')
    if (parts.length < 2) continue
    const kind = parts[0]![0] ?? '?'
    if ((kind === 'R' || kind === 'C') && parts.length >= 3) files.push({ kind, path: parts[2]!, from: parts[1]! })
    else files.push({ kind, path: parts[1]!, from: null })
  }
  return files
}

export async function readCommitFiles(top: string, hash: string): Promise<CommitFile[]> {
  return parseCommitFiles(await gitOk(top, ['show', '-m', '--first-parent', '--name-status', '--format=', '-M', hash]))
}

// ---------------------------------------------------------------------------------------------
// Branches

export interface Branch {
  ref: string
  name: string
  remote: boolean
  current: boolean
  upstream: string | null
  track: string
  time: number
}

export const BRANCH_ARGS = [
  'for-each-ref',
  '--sort=-committerdate',
  '--format=%(refname)%09%(refname:short)%09%(HEAD)%09%(upstream:short)%09%(upstream:track)%09%(committerdate:unix)',
  'refs/heads',
  'refs/remotes',
]

export function parseBranches(text: string): Branch[] {
  const branches: Branch[] = []
  for (const line of text.split('\n')) {
    const [ref, name, head, upstream, track, time] = line.split('\t')
    if (!ref || !name) continue
    // A remote's HEAD only points at one of its branches.
    if (ref.startsWith('refs/remotes/') && ref.endsWith('/HEAD')) continue
    branches.push({
      ref,
      name,
      remote: ref.startsWith('refs/remotes/'),
      current: head === '*',
      upstream: upstream || null,
      track: track ?? '',
      time: Number(time) || 0,
    })
  }
  return branches
}

export async function readBranches(top: string): Promise<Branch[]> {
  return parseBranches(await gitOk(top, BRANCH_ARGS))
}

// A remote branch is switched to by its name without the remote ("origin/x" → "x"); git then
// makes the local branch that tracks it.
export function switchTarget(branch: Branch): string {
  if (!branch.remote) return branch.name
  const slash = branch.name.indexOf('/')
  return slash < 0 ? branch.name : branch.name.slice(slash + 1)
}

export async function switchBranch(top: string, branch: Branch): Promise<void> {
  await gitOk(top, ['switch', switchTarget(branch)])
  await changedByGit()
}

export async function createBranch(top: string, name: string): Promise<void> {
  // A name starting with "-" would be read as an option.
  if (!name || name.startsWith('-')) throw new Error(translate('git.error.badBranchName'))
  await gitOk(top, ['switch', '-c', name])
  await changedByGit()
}

// ---------------------------------------------------------------------------------------------
// Commands

// The repository that commands act on: the one of the path, else the only one; otherwise a toast
// text says why there is none.
export function chooseRepository(path: string | null | undefined): { repo: Repository } | { reason: string } {
  const repos = gitState.repositories
  const found = (path ? repositoryFor(path, repos) : undefined) ?? (repos.length === 1 ? repos[0] : undefined)
  if (found) return { repo: found }
  return { reason: translate(repos.length > 0 ? 'git.chooseRepo' : 'git.noRepo') }
}

// The repository to commit in: the path's, else the first that can take a commit.
export function commitRepository(path: string | null | undefined): Repository | undefined {
  const own = path ? repositoryFor(path, gitState.repositories) : undefined
  if (own && !own.bare && !own.unsafe) return own
  return gitState.repositories.find((repo) => !repo.bare && !repo.unsafe)
}

export function openCommitBox(top: string): void {
  gitPanelState.commitFor = top
  showGitPage('changes')
}

export function showBranches(top: string): void {
  if (findRepository(top)) gitPanelState.branchesOf = top
  showGitPage('changes')
}

export function resetGitPanel(): void {
  gitPanelState.tab = 'changes'
  gitPanelState.branchesOf = null
  gitPanelState.commitFor = null
  gitPanelState.history = null
}
