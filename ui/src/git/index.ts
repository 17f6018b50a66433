// Git in the window: the repositories of the project and their state, what the git tool window
// shows and does, and what keeps them current.
import { watch } from 'vue'
import { settings } from '../settings'
import { trees } from '../tree'
import { currentTab, tabLocation, workspace } from '../workbench/model'
import { activeGitPath, scheduleGitRefresh } from './store'

export {
  activeGitPath,
  changeLetter,
  currentRepository,
  findRepository,
  gitState,
  projectRepositories,
  readStatusCode,
  refreshGit,
  repositoryFor,
  repositoryName,
  repositoryOf,
  scheduleGitRefresh,
  statusItemText,
  type ChangeKind,
  type GitChange,
  type Repository,
} from './store'
export {
  chooseRepository,
  commitRepository,
  gitPanelState,
  openCommitBox,
  showBranches,
  showFileHistory,
  showGitPage,
  showHistory,
  type GitPage,
} from './actions'

function followActiveTab(): void {
  const tab = currentTab()
  const path = tab ? tabLocation(tab) : undefined
  if (path) activeGitPath.value = path
}

// Keeps `activeGitPath` on the active tab (also when an editor takes the focus) and on the
// file-tree entry clicked last, and refreshes when the project's folders change. Answers the
// function that stops it.
export function startGitTracking(target: Pick<Document, 'addEventListener' | 'removeEventListener'> = document): () => void {
  const stops: (() => void)[] = []
  stops.push(watch(() => currentTab()?.id, followActiveTab, { immediate: true }))
  stops.push(
    watch(
      () => trees.project.state.selected,
      (path) => {
        if (path) activeGitPath.value = path
      },
    ),
  )
  stops.push(watch(() => [...workspace.folders], () => scheduleGitRefresh()))
  stops.push(watch(() => settings.git_status, () => scheduleGitRefresh(0)))
  const onFocusIn = (event: Event) => {
    const element = event.target as Element | null
    if (element?.closest?.('.cm-editor')) followActiveTab()
  }
  target.addEventListener('focusin', onFocusIn)
  stops.push(() => target.removeEventListener('focusin', onFocusIn))
  return () => stops.forEach((stop) => stop())
}
export { gitBranches, gitCommit, gitFileHistory, gitHistory } from './commands'
