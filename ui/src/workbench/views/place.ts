// Puts the caret of an editor view at a 1-based line and column, centred, and focuses it (unless
// told not to).
import { EditorSelection } from '@codemirror/state'
import { EditorView } from '@codemirror/view'

export function goToPlace(view: EditorView, line: number, col: number | null, focus = true): void {
  const doc = view.state.doc
  const at = doc.line(Math.min(Math.max(1, Math.floor(line) || 1), doc.lines))
  const offset = Math.min(at.to, at.from + Math.max(0, (col ?? 1) - 1))
  view.dispatch({
    selection: EditorSelection.cursor(offset),
    effects: EditorView.scrollIntoView(offset, { y: 'center' }),
  })
  if (focus) view.focus()
}
