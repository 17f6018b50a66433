// Reading a text tab's file again in another encoding. The read keeps the large-file limits: a
// file that has grown past them opens in the large-file view instead of being read whole.
import { backend } from '../../backend'
import { askUser } from '../../dialogs/queue'
import { showToast } from '../../dialogs/toasts'
import { errorText, translate } from '../../i18n'
import { applyText, findTab, largeLimits, switchToLarge, type TextHeader, type TextTab } from '../model'
import { encodingLabel } from './labels'

export async function reopenWithEncoding(tab: TextTab, encoding: string): Promise<void> {
  const doc = tab.doc
  if (!doc.path) return
  if (tab.dirty) {
    const answer = await askUser(
      translate('dialog.reload.title', { name: doc.name }),
      translate('dialog.reload.message', { name: doc.name }),
      [
        { id: 'cancel', label: translate('dialog.cancel') },
        { id: 'reload', label: translate('dialog.reload.reload'), primary: true },
      ],
      'cancel',
    )
    if (answer !== 'reload') return
  }
  let reply: Record<string, unknown>
  try {
    reply = (await backend.textOpen(doc.path, { ...largeLimits(), encoding, forceText: null })) as Record<string, unknown>
  } catch (failure) {
    showToast(errorText(failure), 'error', { timeout: 8000 })
    return
  }
  if (!findTab(tab.id)) return
  const { text, ...rest } = reply
  const header = rest as unknown as TextHeader
  if (header.kind === 'large') {
    // Edits were given up above; the large view reads the file piece by piece.
    await switchToLarge(tab)
    return
  }
  if (header.kind !== 'text' || typeof text !== 'string') return
  applyText(tab, { header: { ...header, encoding: header.encoding ?? encoding }, text })
  // Named as the status bar names it.
  if (header.lossy) showToast(translate('open.lossy', { name: doc.name, encoding: encodingLabel(doc.encoding, false) }), 'info', { timeout: 6000 })
}
