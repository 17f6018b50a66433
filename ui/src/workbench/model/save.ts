// Saving tabs. A text is written only over the file it was read from: a file changed, deleted or
// created by another program since is never overwritten without the user's say.
import { backend } from '../../backend'
import { askUser } from '../../dialogs/queue'
import { showToast } from '../../dialogs/toasts'
import { errorText, translate } from '../../i18n'
import { settingsStore } from '../../settings'
import { shell } from '../../shell'
import { connectionReadOnly } from '../../ssh/store'
import { languageOf } from './editor-link'
import { largeLimits } from './open'
import { reloadFromDisk } from './external'
import { announceTabSaved, loadTab } from './hooks'
import { rememberRecentFile } from './recent'
import { compareSavers, largeSavers, refreshTitle } from './tabs'
import type { Fingerprint, Tab, TextTab } from './types'
import { findTab } from './workspace'

export interface SaveMeta {
  path: string
  encoding: string
  bom: boolean
  lineEnding: string
  atomic: boolean
  overwrite: boolean
  expected: Fingerprint | null
}

interface SaveReply {
  path: string
  name: string
  fingerprint: Fingerprint
}

function code(error: unknown): string | undefined {
  return typeof error === 'object' && error !== null ? ((error as { rudi?: string }).rudi ?? undefined) : undefined
}

function detail(error: unknown): string {
  return typeof error === 'object' && error !== null ? String((error as { detail?: unknown }).detail ?? '') : ''
}

type Choice = 'retry' | 'reload' | 'cancel'

// Asks what to do about a refused save; answers how to go on, having adjusted `meta` for a retry.
async function resolveRefusal(tab: TextTab, meta: SaveMeta, error: unknown, chosen: boolean): Promise<Choice | null> {
  const name = tab.doc.name
  const cancel = { id: 'cancel', label: translate('dialog.cancel') }
  switch (code(error)) {
    case 'save.originalChanged': {
      const answer = await askUser(
        translate('dialog.changedOnDisk.title'),
        translate('dialog.changedOnDisk.message', { name }),
        [
          cancel,
          { id: 'reload', label: translate('dialog.reload.reload') },
          { id: 'overwrite', label: translate('dialog.overwrite'), danger: true },
        ],
        'cancel',
      )
      if (answer === 'overwrite') {
        meta.expected = null
        meta.overwrite = true
        return 'retry'
      }
      return answer === 'reload' ? 'reload' : 'cancel'
    }
    case 'save.originalMissing': {
      const answer = await askUser(
        translate('dialog.deletedOnDisk.title'),
        translate('dialog.deletedOnDisk.message', { name }),
        [cancel, { id: 'create', label: translate('dialog.deletedOnDisk.create'), primary: true }],
        'cancel',
      )
      if (answer !== 'create') return 'cancel'
      // Created again only if nobody else created it meanwhile (that asks once more).
      meta.expected = null
      meta.overwrite = false
      return 'retry'
    }
    case 'save.exists': {
      // A path just chosen names a file that was there already; the own file was created meanwhile.
      const answer = await askUser(
        translate(chosen ? 'dialog.saveAs' : 'dialog.appearedOnDisk.title'),
        chosen ? errorText(error) : translate('dialog.appearedOnDisk.message', { name }),
        [cancel, { id: 'overwrite', label: translate('dialog.overwrite'), danger: true }],
        'cancel',
      )
      if (answer !== 'overwrite') return 'cancel'
      meta.expected = null
      meta.overwrite = true
      return 'retry'
    }
    case 'edit.unencodable': {
      const answer = await askUser(
        translate('dialog.unencodable.title'),
        translate('dialog.unencodable.message', { name, encoding: meta.encoding, detail: detail(error) }),
        [cancel, { id: 'utf8', label: translate('dialog.unencodable.utf8'), primary: true }],
        'cancel',
      )
      if (answer !== 'utf8') return 'cancel'
      meta.encoding = 'utf-8'
      meta.bom = false
      return 'retry'
    }
    default:
      return null
  }
}

async function saveText(tab: TextTab, saveAs: boolean): Promise<boolean> {
  const doc = tab.doc
  // An unloaded document's text is in its kept buffer, not in `saved`: never write the old text.
  if (!(await loadTab(tab))) {
    showToast(translate('error.save', { name: doc.name, detail: translate('save.notLoaded') }), 'error', { timeout: 8000 })
    return false
  }
  if (doc.remote && !saveAs) return saveRemote(tab)
  let path = doc.path
  let chosen = false
  if (!path || saveAs) {
    path = await backend.pickSavePath(translate('dialog.saveAs'), doc.path ?? doc.name)
    if (!path) return false
    chosen = path !== doc.path
  }
  const text = doc.text()
  const meta: SaveMeta = {
    path,
    encoding: doc.encoding,
    bom: doc.bom,
    lineEnding: doc.lineEnding,
    atomic: settingsStore.settings.atomic_save !== false,
    // The native file dialog has asked about replacing a chosen file already (the in-page picker
    // of browser mode has not: the refusal asks then); the own file is written only while it is
    // still the one that was read.
    overwrite: chosen && shell().kind !== 'browser',
    expected: chosen || doc.missing ? null : doc.fingerprint,
  }
  let reply: SaveReply
  for (;;) {
    try {
      reply = (await backend.textSave(text, meta)) as SaveReply
      break
    } catch (error) {
      const choice = await resolveRefusal(tab, meta, error, chosen)
      if (choice === 'retry') continue
      if (choice === 'reload') await reloadFromDisk(tab)
      if (choice === null)
        showToast(translate('error.save', { name: doc.name, detail: errorText(error) }), 'error', { timeout: 8000 })
      return false
    }
  }
  const renamed = doc.path !== reply.path
  const wasUntitled = doc.path === null
  doc.path = reply.path
  doc.remote = null
  doc.name = reply.name
  doc.fingerprint = reply.fingerprint
  doc.encoding = meta.encoding
  doc.bom = meta.bom
  doc.saved = text
  doc.formatDirty = false
  doc.missing = false
  tab.untitledNumber = null
  // Typing during the save leaves the tab dirty against the text that was written.
  tab.dirty = doc.dirty()
  refreshTitle(tab)
  if (renamed) {
    rememberRecentFile(reply.path)
    if (wasUntitled || doc.language === 'plaintext') void doc.setLanguage(languageOf(reply.name, doc.firstLine()))
  }
  await announceTabSaved(tab)
  return true
}

// Asks what to do about a server's refusal: the file changed there since it was read, or one
// appeared where none was. Answers null for any other failure.
async function resolveRemoteRefusal(tab: TextTab, error: unknown): Promise<'overwrite' | 'compare' | 'cancel' | null> {
  const name = tab.doc.name
  const cancel = { id: 'cancel', label: translate('dialog.cancel') }
  const overwrite = { id: 'overwrite', label: translate('dialog.overwrite'), danger: true }
  switch (code(error)) {
    case 'ssh.conflict': {
      const answer = await askUser(
        translate('dialog.changedOnServer.title'),
        translate('dialog.changedOnServer.message', { name }),
        [cancel, { id: 'compare', label: translate('dialog.changedOnServer.compare') }, overwrite],
        'cancel',
      )
      return answer === 'overwrite' || answer === 'compare' ? answer : 'cancel'
    }
    case 'ssh.exists': {
      const answer = await askUser(
        translate('dialog.appearedOnServer.title'),
        translate('dialog.appearedOnServer.message', { name }),
        [cancel, overwrite],
        'cancel',
      )
      return answer === 'overwrite' ? 'overwrite' : 'cancel'
    }
    default:
      return null
  }
}

// The server's text of the file (left) against the tab, read in the tab's encoding.
async function compareWithServer(tab: TextTab): Promise<void> {
  const doc = tab.doc
  const remote = doc.remote!
  let reply: Record<string, unknown>
  try {
    reply = (await backend.sshTextOpen(remote.connection, remote.path, { ...largeLimits(), encoding: doc.encoding })) as Record<string, unknown>
  } catch (error) {
    showToast(translate('error.open', { name: doc.name, detail: errorText(error) }), 'error', { timeout: 8000 })
    return
  }
  if (reply.kind !== 'text') {
    showToast(translate('compare.binary', { name: doc.name }), 'info', { timeout: 8000 })
    return
  }
  // Loaded on first use: the comparison module builds on this one.
  const { openTextComparison } = await import('../../compare/store')
  openTextComparison(
    { kind: 'text', text: String(reply.text ?? ''), label: translate('compare.side.server', { name: tab.title }), language: doc.language },
    { kind: 'doc', tabId: tab.id, label: tab.title },
  )
}

// A server file is written over its connection, only while it is the version that was read.
async function saveRemote(tab: TextTab): Promise<boolean> {
  const doc = tab.doc
  const remote = doc.remote!
  if (connectionReadOnly(remote.connection)) {
    showToast(translate('error.save', { name: doc.name, detail: translate('error.ssh.readOnly') }), 'error', { timeout: 8000 })
    return false
  }
  const text = doc.text()
  const meta = {
    connection: remote.connection,
    path: remote.path,
    encoding: doc.encoding,
    bom: doc.bom,
    lineEnding: doc.lineEnding,
    expected: doc.missing ? null : doc.fingerprint,
    overwrite: false,
  }
  let reply: SaveReply
  for (;;) {
    try {
      reply = (await backend.sshTextSave(text, meta)) as SaveReply
      break
    } catch (error) {
      const choice = await resolveRemoteRefusal(tab, error)
      if (choice === 'overwrite') {
        meta.overwrite = true
        continue
      }
      if (choice === 'compare') await compareWithServer(tab)
      if (choice === null)
        showToast(translate('error.save', { name: doc.name, detail: errorText(error) }), 'error', { timeout: 8000 })
      return false
    }
  }
  doc.fingerprint = reply.fingerprint
  doc.saved = text
  doc.formatDirty = false
  doc.missing = false
  tab.dirty = doc.dirty()
  await announceTabSaved(tab)
  return true
}

// One save at a time per tab: a second save waits and then writes the newest text.
const saving = new Map<string, Promise<boolean>>()

/**
 * Saves a tab (asking for a path when it has none, or with `saveAs`); reports its own failures
 * and answers whether it saved.
 */
export function saveTab(tab: Tab, saveAs = false): Promise<boolean> {
  const before = saving.get(tab.id) ?? Promise.resolve(true)
  const run = before.then(async () => {
    const live = findTab(tab.id) ?? tab
    if (live.kind === 'text') return saveText(live, saveAs)
    const saver = (live.kind === 'large' ? largeSavers : compareSavers).get(live.id)
    return saver ? saver() : false
  })
  const settled = run.catch(() => false)
  saving.set(tab.id, settled)
  void settled.then(() => {
    if (saving.get(tab.id) === settled) saving.delete(tab.id)
  })
  return run
}
