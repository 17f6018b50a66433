// Actions on runs that need the terminals' screen or the editor: copying a run's log with the
// running step's output so far (the runner knows the step's start mark), and opening a kept log
// in an editor tab.
import { showToast } from '../dialogs/toasts'
import { errorText } from '../i18n'
import { openPath } from '../workbench/model'

export { copyRunLog } from './runner'

export async function openLogInEditor(path: string): Promise<void> {
  try {
    await openPath(path)
  } catch (failure) {
    showToast(errorText(failure), 'error')
  }
}
