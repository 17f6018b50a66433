// Rename through a language server: the server answers a workspace edit; the files open in a
// tab change in their editors (so undo works), every other file through rename_apply, which
// refuses a file whose text is no longer what the edit was planned on.
import type { EditorView } from '@codemirror/view'
import { backend } from '../backend'
import { askText } from '../dialogs/queue'
import { showToast } from '../dialogs/toasts'
import { errorText, translate } from '../i18n'
import { documentFacet } from '../editor'
import { historyDays, startPhpRename } from '../rename/state'
import { baseName, changeTabText, currentTextTab, tabWithPath } from '../workbench/model'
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

export interface LineEdit {
  line: number // 1-based
  from: number
  to: number
  old: string
  new: string
}

function offsetIn(starts: number[], lines: string[], position: Range['start']): number {
  if (position.line >= lines.length) return starts[lines.length - 1] + lines[lines.length - 1].length
  const line = Math.max(0, position.line)
  return starts[line] + Math.min(lines[line].length, Math.max(0, position.character))
}

/** A file's edits as one-line replacements, each with the text it replaces: the form rename_apply
 * takes, and the smallest changes for an editor. Servers may answer a rename with the whole
 * file's new text; when the line count stays, each changed line gives the part that differs.
 * Null when the edits change the line count across lines, which one-line edits cannot say. */
export function lineEdits(lines: string[], edits: TextEdit[]): LineEdit[] | null {
  if (!lines.length) lines = ['']
  const starts: number[] = []
  let at = 0
  for (const line of lines) {
    starts.push(at)
    at += line.length + 1
  }
  const spans = edits
    .map((edit, index) => ({ from: offsetIn(starts, lines, edit.range.start), to: offsetIn(starts, lines, edit.range.end), text: edit.newText, index }))
    .sort((a, b) => b.from - a.from || b.index - a.index)
  let text = lines.join('\n')
  let end = Infinity
  for (const span of spans) {
    if (span.to < span.from || span.to > end) return null // reversed or overlapping
    text = text.slice(0, span.from) + span.text + text.slice(span.to)
    end = span.from
  }
  const after = text.split(/\r\n|\r|\n/)
  if (after.length === lines.length) {
    const out: LineEdit[] = []
    lines.forEach((old, i) => {
      const changed = after[i]
      if (old === changed) return
      let prefix = 0
      while (prefix < old.length && prefix < changed.length && old[prefix] === changed[prefix]) prefix += 1
      let suffix = 0
      while (suffix < old.length - prefix && suffix < changed.length - prefix && old[old.length - 1 - suffix] === changed[changed.length - 1 - suffix]) suffix += 1
      out.push({ line: i + 1, from: prefix, to: old.length - suffix, old: old.slice(prefix, old.length - suffix), new: changed.slice(prefix, changed.length - suffix) })
    })
    return out
  }
  const out: LineEdit[] = []
  for (const { range, newText } of edits) {
    const line = lines[range.start.line]
    if (range.start.line !== range.end.line || line === undefined || range.end.character > line.length) return null
    out.push({ line: range.start.line + 1, from: range.start.character, to: range.end.character, old: line.slice(range.start.character, range.end.character), new: newText })
  }
  return out
}

/** Asks for the new name of the symbol at the caret and renames it wherever the server says;
 * in a PHP or Blade file that no server renames, the PHP rename of the project does it. */
export async function renameSymbol(view: EditorView): Promise<void> {
  const doc = view.state.facet(documentFacet)
  const client = doc ? clientsFor(doc).find((candidate) => candidate.has('renameProvider')) : undefined
  if (!doc?.path || !client) {
    const language = currentTextTab()?.doc.language
    if (language === 'php' || language === 'blade') return startPhpRename()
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
  const onDisk: { path: string; edits: LineEdit[] }[] = []
  for (const [path, list] of files) {
    if (!list.length) continue
    const tab = tabWithPath(path)
    if (tab?.kind === 'text' && tab.doc.state) {
      const text = tab.doc.state.doc
      const narrow = lineEdits(text.toString().split('\n'), list)
      const changes = narrow
        ? narrow.map((edit) => ({ from: text.line(edit.line).from + edit.from, to: text.line(edit.line).from + edit.to, insert: edit.new }))
        : list.map((edit) => ({ from: offsetOf(text, edit.range.start), to: offsetOf(text, edit.range.end), insert: edit.newText }))
      changeTabText(tab, changes, 'input')
      notifyDocumentChanged(tab)
      changedFiles += 1
      edits += changes.length
      continue
    }
    // No text means the file could not be read: it is skipped, not written.
    const text = await lineTexts(path)
    const lines = text.length ? lineEdits(text, list) : null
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
