// Rename through a language server: the server answers a workspace edit; the files open in a
// tab change in their editors (so undo works), every other file through rename_apply, which
// refuses a file whose text is no longer what the edit was planned on.
import type { EditorView } from '@codemirror/view'
import { backend } from '../backend'
import { askText } from '../dialogs/queue'
import { showToast } from '../dialogs/toasts'
import { errorText, translate } from '../i18n'
import { documentFacet } from '../editor'
import { historyDays } from '../rename/state'
import { baseName, changeTabText, tabWithPath } from '../workbench/model'
import { clientsFor, flushDocumentChange, notifyDocumentChanged } from './servers'
import { lineTexts } from './navigation'
import { offsetOf, pathToUri, positionOf, uriToPath, type Range } from './protocol'

const REQUEST_MS = 30_000

export interface TextEdit {
  range: Range
  newText: string
}

function isTextEdit(value: unknown): value is TextEdit {
  const edit = value as TextEdit | null
  return !!edit && typeof edit.newText === 'string' && !!edit.range?.start && !!edit.range?.end
}

/** The text edits of a workspace edit by local path ("changes" or "documentChanges"); the
 * operations on files themselves (create, rename, delete) are counted, not made. */
export function workspaceEditFiles(edit: unknown): { files: Map<string, TextEdit[]>; unsupported: number } {
  const files = new Map<string, TextEdit[]>()
  let unsupported = 0
  const add = (uri: unknown, edits: unknown) => {
    const path = typeof uri === 'string' ? uriToPath(uri) : null
    if (!path || !Array.isArray(edits)) {
      unsupported += 1
      return
    }
    const list = files.get(path) ?? []
    list.push(...edits.filter(isTextEdit))
    files.set(path, list)
  }
  const record = edit as { changes?: unknown; documentChanges?: unknown } | null
  if (Array.isArray(record?.documentChanges)) {
    for (const change of record.documentChanges as Record<string, unknown>[]) {
      if (change && typeof change === 'object' && 'textDocument' in change)
        add((change.textDocument as { uri?: unknown } | null)?.uri, change.edits)
      else unsupported += 1
    }
  } else if (record?.changes && typeof record.changes === 'object') {
    for (const [uri, edits] of Object.entries(record.changes as Record<string, unknown>)) add(uri, edits)
  }
  return { files, unsupported }
}

/** The edits of a file that no tab holds, in the form rename_apply takes (one line each, with the
 * text each replaces); null when an edit spans lines or lies outside the text. */
export function lineEdits(lines: string[], edits: TextEdit[]): { line: number; from: number; to: number; old: string; new: string }[] | null {
  const out = []
  for (const { range, newText } of edits) {
    const text = lines[range.start.line]
    if (range.start.line !== range.end.line || text === undefined || range.end.character > text.length || range.start.character > range.end.character)
      return null
    out.push({ line: range.start.line + 1, from: range.start.character, to: range.end.character, old: text.slice(range.start.character, range.end.character), new: newText })
  }
  return out
}

/** Asks for the new name of the symbol at the caret and renames it wherever the server says. */
export async function renameSymbol(view: EditorView): Promise<void> {
  const doc = view.state.facet(documentFacet)
  const client = doc ? clientsFor(doc).find((candidate) => candidate.has('renameProvider')) : undefined
  if (!doc?.path || !client) {
    showToast(translate('lsp.noServer'))
    return
  }
  const head = view.state.selection.main.head
  const word = view.state.wordAt(head)
  const current = word ? view.state.sliceDoc(word.from, word.to) : ''
  const position = positionOf(view.state.doc, head)
  const name = (await askText(translate('lsp.renameTitle'), translate('lsp.renameMessage', { name: current }), current, translate('lsp.renameOk'), translate('dialog.cancel')))?.trim()
  if (!name || name === current) return
  flushDocumentChange(doc, view.state.doc.toString())
  let result: unknown
  try {
    result = await client.request('textDocument/rename', { textDocument: { uri: pathToUri(doc.path) }, position, newName: name }, REQUEST_MS)
  } catch (failure) {
    showToast(translate('lsp.renameFailed', { detail: errorText(failure) }), 'error', { timeout: 8000 })
    return
  }
  const { files, unsupported } = workspaceEditFiles(result)
  if (!files.size) {
    showToast(translate('lsp.renameNothing'))
    return
  }
  await applyWorkspaceEdit(files, unsupported)
}

async function applyWorkspaceEdit(files: Map<string, TextEdit[]>, unsupported: number): Promise<void> {
  let changedFiles = 0
  let edits = 0
  const skipped: string[] = []
  const onDisk: { path: string; edits: NonNullable<ReturnType<typeof lineEdits>> }[] = []
  for (const [path, list] of files) {
    if (!list.length) continue
    const tab = tabWithPath(path)
    if (tab?.kind === 'text' && tab.doc.state) {
      const text = tab.doc.state.doc
      changeTabText(tab, list.map((edit) => ({ from: offsetOf(text, edit.range.start), to: offsetOf(text, edit.range.end), insert: edit.newText })), 'input')
      notifyDocumentChanged(tab)
      changedFiles += 1
      edits += list.length
      continue
    }
    const lines = lineEdits(await lineTexts(path), list)
    if (lines) onDisk.push({ path, edits: lines })
    else skipped.push(path)
  }
  if (onDisk.length) {
    try {
      const result = (await backend.renameApply(onDisk, historyDays())) as { files: number; edits: number; skipped: { path: string }[] }
      changedFiles += result.files
      edits += result.edits
      skipped.push(...result.skipped.map((entry) => entry.path))
    } catch (failure) {
      showToast(errorText(failure), 'error', { timeout: 8000 })
    }
  }
  showToast(translate('rename.done', { edits, files: changedFiles }), 'info', { timeout: 5000 })
  if (skipped.length) showToast(translate('rename.skipped', { names: skipped.map(baseName).join(', ') }), 'error', { timeout: 8000 })
  if (unsupported) showToast(translate('lsp.renameUnsupported', { count: unsupported }), 'error', { timeout: 8000 })
}
