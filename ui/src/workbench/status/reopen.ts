// Reading a text tab's file again in another encoding. The read keeps the large-file limits: a
// file that has grown past them opens in the large-file view instead of being read whole.
import { markRaw } from 'vue'

import { backend } from '../../backend'
import { askUser } from '../../dialogs/queue'
import { showToast } from '../../dialogs/toasts'
import { errorText, translate } from '../../i18n'
import { findTab, groupOfTab, groupViews, largeLimits, reopenAs, type TextHeader, type TextTab } from '../model'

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
    tab.dirty = false
    doc.saved = doc.state?.doc.toString() ?? doc.saved
    doc.formatDirty = false
    await reopenAs(tab, 'large')
    return
  }
  if (header.kind !== 'text' || typeof text !== 'string') return
  if (doc.state) {
    const spec = { changes: { from: 0, to: doc.state.doc.length, insert: text }, userEvent: 'reload' }
    const group = groupOfTab(tab.id)
    const view = group ? groupViews.get(group.id) : undefined
    if (view && view.state === doc.state) {
      view.dispatch(spec)
      doc.state = markRaw(view.state)
    } else {
      const transaction = doc.state.update(spec)
      doc.state = markRaw(transaction.state)
      doc.track(transaction.changes)
    }
  }
  doc.saved = text
  doc.encoding = header.encoding ?? encoding
  doc.bom = header.bom
  doc.lineEnding = header.lineEnding ?? doc.lineEnding
  doc.fingerprint = header.fingerprint
  doc.readonly = header.readonly
  doc.formatDirty = false
  doc.missing = false
  tab.dirty = false
  if (header.lossy) showToast(translate('open.lossy', { name: doc.name, encoding: doc.encoding }), 'info', { timeout: 6000 })
}
