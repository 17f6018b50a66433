// Indentation: detecting a file's own, the Tab key's insertion, and folding by indentation for
// languages that have no syntax tree.
import { EditorSelection, type EditorState, type StateCommand } from '@codemirror/state'
import { indentMore } from '@codemirror/commands'
import {
  foldService,
  getIndentUnit,
  indentUnit,
  language,
  StreamLanguage,
} from '@codemirror/language'

export interface DetectedIndentation {
  useTabs: boolean
  size: number
}

const DETECT_LINES = 2000

// Looks at the first 2,000 lines. Tab-indented lines only vote for tabs; for the others each
// increase of indentation between 2 and 8 is tallied, and the most frequent step (the smaller on a
// tie) is the width.
export function detectIndentation(text: string): DetectedIndentation | null {
  let tabLines = 0
  let spaceLines = 0
  let previous = 0
  const steps = new Map<number, number>()
  let start = 0
  // Indices only: a minified file's single line is never copied.
  for (let n = 0; n < DETECT_LINES && start <= text.length; n++) {
    let end = text.indexOf('\n', start)
    if (end < 0) end = text.length
    let first = start
    while (first < end && /\s/.test(text[first])) first++
    const lineStart = start
    start = end + 1
    if (first === end) continue
    if (text[lineStart] === '\t') {
      tabLines++
      continue
    }
    const indent = first - lineStart
    if (indent > 0 && text[lineStart] === ' ') spaceLines++
    const step = indent - previous
    if (step >= 2 && step <= 8) steps.set(step, (steps.get(step) ?? 0) + 1)
    previous = indent
  }
  if (tabLines === 0 && spaceLines === 0) return null
  if (tabLines > spaceLines) return { useTabs: true, size: 4 }
  let size = 4
  let best = 0
  for (const [step, count] of steps) {
    if (count > best || (count === best && step < size)) {
      size = step
      best = count
    }
  }
  return { useTabs: false, size }
}

// Tab without an open completion: a selection indents its lines by one unit; cursors get a tab
// character, or spaces up to the next multiple of the unit.
export const insertIndentation: StateCommand = ({ state, dispatch }) => {
  if (state.readOnly) return false
  if (state.selection.ranges.some((range) => !range.empty)) {
    return indentMore({ state, dispatch })
  }
  const unit = getIndentUnit(state)
  const useTab = state.facet(indentUnit) === '\t'
  const changes = state.changeByRange((range) => {
    let insert = '\t'
    if (!useTab) {
      const line = state.doc.lineAt(range.head)
      const column = [...line.text.slice(0, range.head - line.from)].length
      const count = unit - (column % unit)
      insert = ' '.repeat(count > 0 ? count : state.tabSize)
    }
    return {
      changes: { from: range.head, insert },
      range: EditorSelection.cursor(range.head + insert.length),
    }
  })
  dispatch(state.update(changes, { scrollIntoView: true, userEvent: 'input' }))
  return true
}

// A line's indentation with tabs to the next multiple of the tab size; null for a blank line.
function lineIndentation(text: string, tabSize: number): number | null {
  let width = 0
  for (const ch of text) {
    if (ch === ' ') width++
    else if (ch === '\t') width += tabSize - (width % tabSize)
    else return width
  }
  return null
}

// A range from the end of a line to the end of the last following line indented deeper than it.
export function indentationFoldRange(
  state: EditorState,
  lineStart: number,
): { from: number; to: number } | null {
  const doc = state.doc
  const line = doc.lineAt(lineStart)
  if (line.number === doc.lines) return null
  const own = lineIndentation(line.text, state.tabSize)
  if (own === null) return null
  let end = -1
  for (let n = line.number + 1; n <= doc.lines; n++) {
    const next = doc.line(n)
    const width = lineIndentation(next.text, state.tabSize)
    if (width === null) continue
    if (width <= own) break
    end = next.to
  }
  return end > line.to ? { from: line.to, to: end } : null
}

// Languages with a syntax tree fold by the tree; missing and stream languages fold by indentation.
export const indentationFolding = foldService.of((state, lineStart) => {
  const lang = state.facet(language)
  if (lang && !(lang instanceof StreamLanguage)) return null
  return indentationFoldRange(state, lineStart)
})
