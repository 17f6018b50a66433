// Actions on runs that need the terminals' screen or the editor: copying a run's log with the
// running step's output so far, and opening a kept log in an editor tab.
import { backend } from '../backend'
import { showToast } from '../dialogs/toasts'
import { errorText } from '../i18n'
import { markCursor, readBetweenMarks } from '../terminal/manager'
import { openPath } from '../workbench/model'
import { batchLogText } from './log'
import { batchRuns } from './state'

export async function copyRunLog(key: string): Promise<void> {
  const run = batchRuns.get(key)
  if (!run) return
  let live = ''
  const step = run.steps[run.current]
  if (step?.state === 'running') {
    const end = markCursor(key)
    live = readBetweenMarks(key, undefined, end, step.lines, step.text.split('\n')[0]).text
    end?.dispose()
  }
  await backend.clipboardSetText(batchLogText(run, live))
}

export async function openLogInEditor(path: string): Promise<void> {
  try {
    await openPath(path)
  } catch (failure) {
    showToast(errorText(failure), 'error')
  }
}
