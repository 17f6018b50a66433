// The large tab's commands that write files: replace-all (the file is written anew with every
// match replaced), the export of a line range, the saving of the selection to another file and
// the conversion to UTF-8 offered when a character the file's encoding lacks is typed. All run
// in the back end with progress and cancel (`withSaveProgress`).
import { backend } from '../backend'
import { parseLineRange, rangeFileName } from '../commands/exportRange'
import { askText, askUser } from '../dialogs/queue'
import { showToast } from '../dialogs/toasts'
import { formatNumber, translate } from '../i18n'
import { shell } from '../shell'
import { findTab, workspace, type LargeDocInfo } from '../workbench/model'
import type { LargeController, SearchQuery } from './controller'
import { reloadAfterWrite, saveLarge, withSaveProgress } from './save'

// Past the end: the back end cuts a range at the document's length.
const TO_THE_END = Number.MAX_SAFE_INTEGER

export interface WriteHooks {
  doc: () => LargeDocInfo
  query: () => SearchQuery
  openSearch: () => void
}

function tabIdOf(docId: number | string): string {
  for (const group of workspace.groups)
    for (const tab of group.tabs) if (tab.kind === 'large' && tab.info.id === docId) return tab.id
  return `large-${docId}`
}

function folderOf(path: string): string {
  const cut = path.lastIndexOf('/')
  return cut > 0 ? path.slice(0, cut) : '/'
}

function baseName(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1)
}

function nameOf(doc: LargeDocInfo): string {
  return typeof doc.name === 'string' && doc.name ? doc.name : baseName(doc.path)
}

// Saves the bytes [start, end) to a file chosen by the user, offering `name` beside the document.
export async function saveRangeAs(c: LargeController, doc: LargeDocInfo, start: number, end: number, name: string): Promise<boolean> {
  const chosen = await shell().saveDialog({
    title: translate('dialog.saveSelectionAs'),
    defaultPath: doc.path ? `${folderOf(doc.path)}/${name}` : name,
  })
  if (typeof chosen !== 'string' || chosen === '') return false
  const done = await withSaveProgress(tabIdOf(c.id), c.id, nameOf(doc), async () => {
    await backend.largeSaveRange(c.id, start, end, chosen)
    return true
  })
  if (done) showToast(translate('large.selectionSaved', { name: baseName(chosen) }))
  return done === true
}

/** Saves the main selection to a file chosen by the user. */
export async function saveSelectionAs(c: LargeController, hooks: WriteHooks): Promise<boolean> {
  const { from, to } = c.range()
  if (from === to) return false
  const doc = hooks.doc()
  return saveRangeAs(c, doc, from, to, nameOf(doc))
}

/** Asks for a range of lines and saves them, each with its line break, to a file. */
export async function exportRange(c: LargeController, hooks: WriteHooks): Promise<void> {
  const lines = c.lineTotal()
  const { from, to } = c.range()
  const initial = from === to ? '' : `${Math.min(c.anchorLine.value, c.caret.line) + 1}-${Math.max(c.anchorLine.value, c.caret.line) + 1}`
  const answer = await askText(
    translate('large.exportRange.title'),
    translate('exportRange.message', { lines }),
    initial,
    translate('large.exportRange.ok'),
    translate('dialog.cancel'),
  )
  if (answer === undefined) return
  const range = parseLineRange(answer, lines)
  if (range === 'invalid' || range === 'beyond') {
    showToast(translate(range === 'invalid' ? 'exportRange.invalidLines' : 'large.exportRange.beyond'), 'error')
    return
  }
  const start = (await backend.largeLineStart(c.id, range.from - 1)) as number | null
  if (start === null) {
    showToast(translate('large.exportRange.beyond'), 'error')
    return
  }
  const next = range.to < lines ? ((await backend.largeLineStart(c.id, range.to)) as number | null) : null
  const doc = hooks.doc()
  await saveRangeAs(c, doc, start, next ?? TO_THE_END, rangeFileName(nameOf(doc), range.from, range.to))
}

/** Replaces every match of the search bar's query, writing the file anew, and shows the result. */
export async function replaceAll(c: LargeController, hooks: WriteHooks): Promise<void> {
  if (c.readonly) return
  const query = hooks.query()
  if (!query.pattern) {
    hooks.openSearch()
    showToast(translate('large.replaceAll.noPattern'), 'info')
    return
  }
  const replacement = await askText(
    translate('large.replaceAll.title'),
    translate('large.replaceAll.message', { pattern: query.pattern }),
    '',
    translate('large.replaceAll.ok'),
    translate('dialog.cancel'),
  )
  if (replacement === undefined) return
  const doc = hooks.doc()
  const name = nameOf(doc)
  c.edit = { ...c.edit, saving: true }
  const count = await withSaveProgress(tabIdOf(c.id), c.id, name, async () =>
    Number(await backend.largeReplaceAll(c.id, query, replacement)),
  )
  // The id now names the document reopened over the written file.
  await reloadAfterWrite(c.id, c)
  if (count === undefined) return
  showToast(translate('large.replaceAll.done', { count: formatNumber(count), name }))
  await c.setQuery(query)
}

/** A typed character the single-byte file cannot hold: offers to save the file as UTF-8. */
export async function offerUtf8(c: LargeController, hooks: WriteHooks, character: string): Promise<void> {
  const doc = hooks.doc()
  const answer = await askUser(
    translate('dialog.unencodable.title'),
    translate('dialog.unencodable.message', { name: nameOf(doc), encoding: doc.encoding, detail: character }),
    [
      { id: 'cancel', label: translate('dialog.cancel') },
      { id: 'utf8', label: translate('dialog.unencodable.utf8'), primary: true },
    ],
    'cancel',
  )
  if (answer !== 'utf8') return
  const tabId = tabIdOf(c.id)
  if (!(await saveLarge(tabId, c, true))) return
  const tab = findTab(tabId)
  if (tab?.kind === 'large') tab.info = { ...tab.info, encoding: 'utf-8', bom: false }
  c.encoding = 'utf-8'
}
