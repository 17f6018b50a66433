// What the git commands of the registry do: each picks its repository from the path the window
// is in, or says why it cannot.
import { showToast } from '../dialogs/toasts'
import { translate } from '../i18n'
import { chooseRepository, commitRepository, openCommitBox, showBranches, showFileHistory, showHistory } from './actions'
import { activeGitPath } from './store'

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
