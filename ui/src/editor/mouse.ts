// Alt+Shift+click adds a cursor. The library reads Shift as "extend the main range" before it
// asks whether a click adds a range, so this gesture gets a selection style of its own: the
// press adds a cursor, a drag from it adds a range, and the ranges already there stay.
import { EditorSelection, type SelectionRange } from '@codemirror/state'
import { EditorView } from '@codemirror/view'

const pointAt = (view: EditorView, event: MouseEvent) => view.posAtCoords({ x: event.clientX, y: event.clientY }, false)

export const altShiftClickAddsCursor = EditorView.mouseSelectionStyle.of((view, start) => {
  if (start.button !== 0 || !start.altKey || !start.shiftKey || start.ctrlKey || start.metaKey) return null
  let anchor = pointAt(view, start)
  let before = view.state.selection
  return {
    update(update) {
      if (!update.docChanged) return
      anchor = update.changes.mapPos(anchor)
      before = before.map(update.changes)
    },
    get(event) {
      const range: SelectionRange = EditorSelection.range(anchor, pointAt(view, event))
      return before.addRange(range)
    },
  }
})
