// The life of a comparison tab that steps through blocks but copies none (folders, large files):
// its controls while mounted, the first comparison, and its job and status gone with the view.
import { onBeforeUnmount, onMounted } from 'vue'

import { showToast } from '../dialogs/toasts'
import { translate } from '../i18n'
import type { CompareJob } from './job'
import { compareControls, comparisonStatus } from './store'

export function useSteppingComparison(
  tabId: string,
  job: CompareJob,
  step: (direction: 1 | -1) => void,
  compare: () => unknown,
  noCopyKey: string,
): void {
  const noCopy = () => showToast(translate(noCopyKey), 'info', { timeout: 4000 })
  onMounted(() => {
    compareControls.set(tabId, { next: () => step(1), previous: () => step(-1), copyToRight: noCopy, copyToLeft: noCopy })
    void compare()
  })
  onBeforeUnmount(() => {
    job.cancel()
    compareControls.delete(tabId)
    delete comparisonStatus[tabId]
  })
}
