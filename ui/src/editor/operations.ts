// The program's own editing operations on an editor view: duplicate, comment and step down, start
// a line above, join, toggle case, number selections, go to a line, fold to a level, paste with
// re-indentation, and the clipboard history that the palette offers.
import { EditorSelection, type EditorState, type SelectionRange } from '@codemirror/state'
import { EditorView, type Command } from '@codemirror/view'
import { copyLineDown, toggleLineComment } from '@codemirror/commands'
import { ensureSyntaxTree, foldable, foldedRanges, foldEffect, indentRange, unfoldAll } from '@codemirror/language'
import { shallowReactive } from 'vue'

// ---------------------------------------------------------------------------------------------
// Duplicate, comment, new line above, join, case

export const duplicate: Command = (view) => {
  const { state } = view
  if (state.selection.ranges.every((r) => r.empty)) return copyLineDown(view)
  const tr = state.changeByRange((range) => {
    if (range.empty) {
      const line = state.doc.lineAt(range.head)
      const insert = state.lineBreak + line.text
      const column = range.head - line.from
      return { changes: { from: line.to, insert }, range: EditorSelection.cursor(line.to + state.lineBreak.length + column) }
    }
    const text = state.sliceDoc(range.from, range.to)
    return {
      changes: { from: range.to, insert: text },
      range: EditorSelection.range(range.to + (range.anchor - range.from), range.to + (range.head - range.from)),
    }
  })
  view.dispatch(state.update(tr, { userEvent: 'input.copyline', scrollIntoView: true }))
  return true
}

// One line down by the text's lines, at the same column or the line's end.
function stepDown(view: EditorView): void {
  const { state } = view
  const head = state.selection.main.head
  const line = state.doc.lineAt(head)
  if (line.number >= state.doc.lines) return
  const next = state.doc.line(line.number + 1)
  view.dispatch({ selection: EditorSelection.cursor(next.from + Math.min(head - line.from, next.length)), scrollIntoView: true })
}

export const commentLine: Command = (view) => {
  const { ranges } = view.state.selection
  const single = ranges.length === 1 && ranges[0].empty
  if (!toggleLineComment(view)) return false
  if (single) stepDown(view)
  return true
}

export const startNewLineBefore: Command = (view) => {
  const { state } = view
  if (state.readOnly) return false
  const tr = state.changeByRange((range) => {
    const line = state.doc.lineAt(range.head)
    const indent = /^[ \t]*/.exec(line.text)![0]
    return {
      changes: { from: line.from, insert: indent + state.lineBreak },
      range: EditorSelection.cursor(line.from + indent.length),
    }
  })
  view.dispatch(state.update(tr, { userEvent: 'input', scrollIntoView: true }))
  return true
}

export function joinChanges(state: EditorState): { from: number; to: number; insert: string }[] {
  const { doc } = state
  const joined = new Set<number>()
  const changes: { from: number; to: number; insert: string }[] = []
  for (const range of state.selection.ranges) {
    const first = doc.lineAt(range.from).number
    const last = doc.lineAt(range.to).number
    const end = Math.max(first + 1, last)
    for (let n = first; n < end; n++) {
      if (n >= doc.lines || joined.has(n)) continue
      joined.add(n)
      const line = doc.line(n)
      const next = doc.line(n + 1)
      const from = line.from + line.text.replace(/[ \t]+$/, '').length
      const rest = next.text.replace(/^[ \t]+/, '')
      const to = next.from + (next.text.length - rest.length)
      const blank = line.text.trim() === ''
      const insert = blank || rest === '' || /^[)\]}]/.test(rest) ? '' : ' '
      changes.push({ from, to, insert })
    }
  }
  return changes.sort((a, b) => a.from - b.from)
}

export const joinLines: Command = (view) => {
  if (view.state.readOnly) return false
  const changes = joinChanges(view.state)
  if (!changes.length) return false
  view.dispatch({ changes, userEvent: 'input', scrollIntoView: true })
  return true
}

export const toggleCase: Command = (view) => {
  const { state } = view
  if (state.readOnly) return false
  const changes: { from: number; to: number; insert: string }[] = []
  const ranges: SelectionRange[] = []
  for (const range of state.selection.ranges) {
    const target = range.empty ? state.wordAt(range.head) : range
    if (!target) {
      ranges.push(range)
      continue
    }
    const text = state.sliceDoc(target.from, target.to)
    const upper = text.toUpperCase()
    const insert = text === upper ? text.toLowerCase() : upper
    if (insert !== text) changes.push({ from: target.from, to: target.to, insert })
    ranges.push(range.empty ? EditorSelection.range(target.from, target.to) : range)
  }
  const selection = EditorSelection.create(ranges, state.selection.mainIndex)
  view.dispatch({ changes, selection, userEvent: 'input' })
  return true
}

// ---------------------------------------------------------------------------------------------
// Numbering

export interface FoundNumber {
  value: number
  width: number
  at: number
  len: number
}

export function findNumber(text: string): FoundNumber | null {
  const found = /-?\d+/.exec(text)
  if (!found) return null
  const digits = found[0].replace('-', '')
  return {
    value: Number(found[0]),
    width: digits.length > 1 && digits.startsWith('0') ? digits.length : 0,
    at: found.index,
    len: found[0].length,
  }
}

export function numberSelections(view: EditorView, start?: number, step = 1): boolean {
  const { state } = view
  if (state.readOnly) return false
  const ranges = state.selection.ranges
  const firstNumber = findNumber(state.sliceDoc(ranges[0].from, ranges[0].to))
  const first = start ?? firstNumber?.value ?? 1
  const width = start !== undefined ? 0 : firstNumber?.width ?? 0
  const write = (value: number) => (value < 0 ? '-' : '') + String(Math.abs(value)).padStart(width, '0')
  const changes: { from: number; to: number; insert: string }[] = []
  const out: SelectionRange[] = []
  let shift = 0
  ranges.forEach((range, i) => {
    const value = write(first + i * step)
    const found = findNumber(state.sliceDoc(range.from, range.to))
    if (found) {
      changes.push({ from: range.from + found.at, to: range.from + found.at + found.len, insert: value })
      const delta = value.length - found.len
      out.push(EditorSelection.range(range.from + shift, range.to + shift + delta))
      shift += delta
    } else {
      changes.push({ from: range.from, to: range.to, insert: value })
      out.push(EditorSelection.range(range.from + shift, range.from + shift + value.length))
      shift += value.length - (range.to - range.from)
    }
  })
  view.dispatch({ changes, selection: EditorSelection.create(out, state.selection.mainIndex), userEvent: 'input', scrollIntoView: true })
  return true
}

// "1405", "10, 5", "-3; 2", "7 2": a start and an optional step.
export function parseNumbering(answer: string): { start: number; step: number } | null {
  const found = /^\s*(-?\d+)(?:(?:\s*[,;]\s*|\s+)(-?\d+))?\s*$/.exec(answer)
  if (!found) return null
  return { start: Number(found[1]), step: found[2] !== undefined ? Number(found[2]) : 1 }
}

// ---------------------------------------------------------------------------------------------
// Going to a place, pasting

export function cursorPosition(view: EditorView): { line: number; col: number } {
  const head = view.state.selection.main.head
  const line = view.state.doc.lineAt(head)
  return { line: line.number, col: head - line.from + 1 }
}

export function goToLine(view: EditorView, line: number, col = 1): void {
  const doc = view.state.doc
  const target = doc.line(Math.min(Math.max(Math.trunc(line) || 1, 1), doc.lines))
  const pos = target.from + Math.min(Math.max(Math.trunc(col) - 1, 0), target.length)
  view.dispatch({ selection: EditorSelection.cursor(pos), effects: EditorView.scrollIntoView(pos, { y: 'center' }) })
  view.focus()
}

export function pasteText(view: EditorView, text: string): void {
  view.dispatch(view.state.replaceSelection(text), { userEvent: 'input.paste', scrollIntoView: true })
  view.focus()
}

export async function pasteAndIndent(view: EditorView, read: () => Promise<unknown>): Promise<boolean> {
  const text = await read()
  if (typeof text !== 'string' || text === '' || view.state.readOnly) {
    view.focus()
    return false
  }
  const start = view.state.selection.main.from
  view.dispatch(view.state.replaceSelection(text), { userEvent: 'input.paste', scrollIntoView: true })
  const end = Math.min(start + text.length, view.state.doc.length)
  const changes = indentRange(view.state, start, end)
  if (!changes.empty) view.dispatch({ changes, userEvent: 'input.paste' })
  view.focus()
  return true
}

// ---------------------------------------------------------------------------------------------
// Folding to a level

export const FOLD_SCAN_LINES = 60000

export function rangesAtLevel(state: EditorState, level: number): { from: number; to: number }[] {
  let open: { to: number }[] = []
  const out: { from: number; to: number }[] = []
  const last = Math.min(state.doc.lines, FOLD_SCAN_LINES)
  for (let n = 1; n <= last; n++) {
    const line = state.doc.line(n)
    const range = foldable(state, line.from, line.to)
    if (!range) continue
    open = open.filter((r) => r.to >= line.from)
    if (open.length === level - 1) out.push(range)
    open.push(range)
  }
  return out
}

export function foldLevel(level: number): Command {
  return (view) => {
    unfoldAll(view)
    // Folding by the tree wants the tree over the lines scanned: what parses in a moment is
    // taken into the state by an empty transaction.
    const doc = view.state.doc
    ensureSyntaxTree(view.state, doc.line(Math.min(doc.lines, FOLD_SCAN_LINES)).to, 200)
    view.dispatch({})
    const folded = foldedRanges(view.state)
    const effects = rangesAtLevel(view.state, level)
      .filter((r) => {
        let already = false
        folded.between(r.from, r.to, (from, to) => {
          if (from === r.from && to === r.to) already = true
        })
        return !already
      })
      .map((r) => foldEffect.of(r))
    if (effects.length) view.dispatch({ effects })
    return true
  }
}

// ---------------------------------------------------------------------------------------------
// Clipboard history

export const CLIPBOARD_LIMIT = 30
export const CLIPBOARD_MAX_TEXT = 1_000_000

export const clipboardHistory = shallowReactive<string[]>([])

export function recordClipboard(text: string): void {
  if (!text || text.length > CLIPBOARD_MAX_TEXT) return
  const at = clipboardHistory.indexOf(text)
  if (at >= 0) clipboardHistory.splice(at, 1)
  clipboardHistory.unshift(text)
  if (clipboardHistory.length > CLIPBOARD_LIMIT) clipboardHistory.splice(CLIPBOARD_LIMIT)
}

// What a copy or cut takes: the selected texts, or each cursor's whole line when nothing is.
export function copiedText(state: EditorState): string {
  const { ranges } = state.selection
  if (ranges.every((r) => r.empty)) return ranges.map((r) => state.doc.lineAt(r.head).text + '\n').join('')
  return ranges
    .filter((r) => !r.empty)
    .map((r) => state.sliceDoc(r.from, r.to))
    .join(state.lineBreak)
}

export const clipboardRecorder = EditorView.domEventHandlers({
  copy: (_event, view) => {
    recordClipboard(copiedText(view.state))
    return false
  },
  cut: (_event, view) => {
    recordClipboard(copiedText(view.state))
    return false
  },
})
