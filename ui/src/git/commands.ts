// What the git commands of the registry do: each picks its repository from the path the window
// is in, or says why it cannot.
import { showToast } from '../dialogs/toasts'
import { translate } from '../i18n'
import { chooseRepository, commitRepository, openCommitBox, showBranches, showFileHistory, showHistory } from './actions'
import { backend } from '../backend'
import { loadTerminals, quotePath } from '../terminal'
import { parseRemotePath } from '../workbench/model'
import { activeGitPath, scheduleGitRefresh } from './store'

const info = (text: string) => void showToast(text, 'info')

export function gitCommit(): void {
  const repo = commitRepository(activeGitPath.value)
  if (repo) openCommitBox(repo.top)
  else info(translate('git.noRepo'))
}

export function gitBranches(): void {
  const chosen = chooseRepository(activeGitPath.value)
  if ('reason' in chosen) info(chosen.reason)
  else showBranches(chosen.repo.top)
}

export function gitHistory(): void {
  const chosen = chooseRepository(activeGitPath.value)
  if ('reason' in chosen) info(chosen.reason)
  else showHistory(chosen.repo.top)
}

// The argument may name the file ({path}); else the active tab's file.
export function gitFileHistory(arg: unknown, activePath: string | undefined): void {
  const given = arg && typeof arg === 'object' && typeof (arg as { path?: unknown }).path === 'string' ? (arg as { path: string }).path : undefined
  const path = given ?? activePath
  if (!path || !showFileHistory(path)) info(translate('git.notInRepo'))
}

// Push, pull and fetch type their git line into a new terminal in the repository's folder (on
// the server for a server repository), then refresh the git state a few times while it runs.
async function typeGitLine(top: string, line: (remotes: string[]) => string | null): Promise<void> {
  const remote = parseRemotePath(top)
  let remotes: string[] = []
  if (!remote) {
    const listed = (await backend.gitRun(top, ['remote'], null).catch(() => null)) as { stdout?: string } | null
    remotes = (listed?.stdout ?? '').split('\n').map((r) => r.trim()).filter(Boolean)
  }
  const text = line(remotes)
  if (text === null) {
    info(translate('git.noRemote'))
    return
  }
  const terminals = await loadTerminals()
  const key = await terminals.openTerminal(remote ? { remote: remote.connection, cwd: remote.path } : { cwd: top })
  await terminals.typeWhenRunning(key, text + '\r')
  for (const delay of [4000, 12000, 30000]) setTimeout(() => scheduleGitRefresh(0), delay)
}

function pickRepository() {
  const chosen = chooseRepository(activeGitPath.value)
  if ('reason' in chosen) {
    info(chosen.reason)
    return null
  }
  return chosen.repo
}

export async function gitPush(): Promise<void> {
  const repo = pickRepository()
  if (!repo) return
  await typeGitLine(repo.top, (remotes) => {
    if (repo.upstream || parseRemotePath(repo.top)) return 'git push'
    if (!remotes.length) return null
    const target = remotes.includes('origin') ? 'origin' : remotes[0]
    return repo.branch ? `git push -u ${quotePath(target, 'shell')} ${quotePath(repo.branch, 'shell')}` : 'git push'
  })
}

export async function gitPull(): Promise<void> {
  const repo = pickRepository()
  if (repo) await typeGitLine(repo.top, () => 'git pull')
}

export async function gitFetch(): Promise<void> {
  const repo = pickRepository()
  if (repo) await typeGitLine(repo.top, () => 'git fetch --all --prune')
}
