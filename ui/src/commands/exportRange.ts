// Export of a line range of a text tab to a file of its own, in the document's encoding.
import type { EditorState } from '@codemirror/state'

import { backend } from '../backend'
import { askText } from '../dialogs/queue'
import { showToast } from '../dialogs/toasts'
import { errorText, translate } from '../i18n'
import { settings } from '../settings'
import { shell } from '../shell'
import type { TextTab } from '../workbench/model/types'

// "120-4500", "10 – 20", "20:10": two line numbers in either order.
const RANGE = /^\s*(\d+)\s*[-–:]\s*(\d+)\s*$/

export function parseLineRange(answer: string, lineCount: number): { from: number; to: number } | 'invalid' | 'beyond' {
  const m = RANGE.exec(answer)
  if (!m) return 'invalid'
  const a = Number(m[1])
  const b = Number(m[2])
  const from = Math.max(1, Math.min(a, b))
  const to = Math.min(lineCount, Math.max(a, b))
  if (from > lineCount) return 'beyond'
  return { from, to }
}

// From the start of line `from` to the start of the line after `to`: the last line keeps its break.
export function rangeText(state: EditorState, from: number, to: number): string {
  const doc = state.doc
  const start = doc.line(from).from
  const end = to < doc.lines ? doc.line(to + 1).from : doc.length
  return doc.sliceString(start, end)
}

// notes.txt with lines 10 to 20 becomes notes-lines-10-20.txt; ".env" and "README" get it at the end.
export function rangeFileName(name: string, from: number, to: number): string {
  const suffix = '-' + translate('large.exportRange.suffix', { from, to })
  const dot = name.lastIndexOf('.')
  if (dot <= 0) return name + suffix
  return name.slice(0, dot) + suffix + name.slice(dot)
}

function folderOf(path: string): string {
  const cut = path.lastIndexOf('/')
  return cut > 0 ? path.slice(0, cut) : '/'
}

function joinPath(folder: string, name: string): string {
  return folder.endsWith('/') ? folder + name : `${folder}/${name}`
}

function baseName(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1)
}

export async function exportLineRange(tab: TextTab, state: EditorState): Promise<void> {
  const selection = state.selection.main
  const initial = selection.empty
    ? ''
    : `${state.doc.lineAt(selection.from).number}-${state.doc.lineAt(selection.to).number}`
  const answer = await askText(
    translate('large.exportRange.title'),
    translate('exportRange.message', { lines: state.doc.lines }),
    initial,
    translate('large.exportRange.ok'),
    translate('dialog.cancel'),
  )
  if (answer === undefined) return
  const range = parseLineRange(answer, state.doc.lines)
  if (range === 'invalid') {
    showToast(translate('exportRange.invalidLines'), 'error')
    return
  }
  if (range === 'beyond') {
    showToast(translate('large.exportRange.beyond'), 'error')
    return
  }
  const name = rangeFileName(tab.doc.name || tab.title, range.from, range.to)
  const folder = tab.doc.path ? folderOf(tab.doc.path) : null
  const chosen = await shell().saveDialog({
    title: translate('dialog.saveSelectionAs'),
    defaultPath: folder ? joinPath(folder, name) : name,
  })
  if (typeof chosen !== 'string' || chosen === '') return
  const meta = {
    path: chosen,
    encoding: tab.doc.encoding,
    bom: tab.doc.bom,
    lineEnding: tab.doc.lineEnding,
    atomic: settings.atomic_save !== false,
    overwrite: true,
    expected: null,
  }
  try {
    await backend.textSave(rangeText(state, range.from, range.to), meta)
    showToast(translate('large.selectionSaved', { name: baseName(chosen) }))
  } catch (e) {
    showToast(translate('error.save', { name: chosen, detail: errorText(e) }), 'error', { timeout: 10000 })
  }
}
