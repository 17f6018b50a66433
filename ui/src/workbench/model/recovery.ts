// Large files whose kept unsaved edits could not be applied on opening: the user decides.
import { watch } from 'vue'
import { backend } from '../../backend'
import { askUser } from '../../dialogs/queue'
import { showToast } from '../../dialogs/toasts'
import { errorText, translate } from '../../i18n'
import { baseName } from './open'
import { pendingRecovery } from './tabs'
import type { LargeDocInfo } from './types'
import { findTab } from './workspace'

/** Asks what to do with a large tab's waiting recovery, and does it. */
export async function resolveRecovery(tabId: string): Promise<void> {
  const tab = findTab(tabId)
  const pending = tab?.kind === 'large' ? tab.info.pending : null
  if (tab?.kind !== 'large' || !pending) return
  const name = baseName(tab.info.path)
  const discard = { id: 'discard', label: translate('dialog.recover.discard'), danger: true }
  const later = { id: 'later', label: translate('dialog.recover.later'), primary: true }
  const answer =
    pending.rudi === 'recover.originalChanged'
      ? await askUser(
          translate('dialog.recover.changedTitle'),
          translate('dialog.recover.changedMessage', { name }),
          [{ id: 'anyway', label: translate('dialog.recover.anyway') }, discard, later],
          'later',
        )
      : await askUser(translate('dialog.recover.invalidTitle'), errorText({ rudi: pending.rudi, message: pending.rudi }), [discard, later], 'later')
  if (answer === 'discard') {
    try {
      await backend.largeDiscardRecovery(pending.dir)
      tab.info = { ...tab.info, pending: null }
    } catch (error) {
      showToast(errorText(error), 'error', { timeout: 8000 })
    }
  } else if (answer === 'anyway') {
    try {
      const info = (await backend.largeRecover(pending.dir, true)) as LargeDocInfo
      const live = findTab(tabId)
      if (live?.kind !== 'large') {
        backend.largeClose(info.id, false).catch(() => undefined)
        return
      }
      backend.largeClose(live.info.id, false).catch(() => undefined)
      live.info = { ...info, pending: null }
    } catch (error) {
      showToast(errorText(error), 'error', { timeout: 8000 })
    }
  }
}

/** Takes every waiting recovery as it is announced; answers the function that stops watching. */
export function watchPendingRecovery(): () => void {
  return watch(
    pendingRecovery,
    (id) => {
      if (!id) return
      pendingRecovery.value = null
      void resolveRecovery(id)
    },
    { immediate: true },
  )
}
