// The editor operations by command id, for the command registry: every one takes the editor view
// and answers whether it acted.
import type { Command } from '@codemirror/view'
import { closeTagCommand } from './closeTag'
import {
  addNextOccurrence,
  cloneCaretAbove,
  cloneCaretBelow,
  escapeEditor,
  extendSelection,
  selectAllOccurrences,
  shrinkSelection,
  softRedo,
  softUndo,
  splitSelectionIntoLines,
  unselectOccurrence,
} from './cursors'
import { findWordAtCaret, openFind, openFindReplace } from './findbar'
import { formatDocument } from './format'
import { clearBookmarks, nextBookmark, previousBookmark, toggleBookmarkCommand } from './gutters'
import { commentLine, duplicate, foldLevel, joinLines, numberSelections, startNewLineBefore, toggleCase } from './operations'

export const editorOperations: Record<string, Command> = {
  'editor.duplicate': duplicate,
  'editor.commentLine': commentLine,
  'editor.joinLines': joinLines,
  'editor.startNewLineBefore': startNewLineBefore,
  'editor.extendSelection': extendSelection,
  'editor.shrinkSelection': shrinkSelection,
  'editor.addNextOccurrence': addNextOccurrence,
  'editor.unselectOccurrence': unselectOccurrence,
  'editor.selectAllOccurrences': selectAllOccurrences,
  'editor.splitSelectionIntoLines': splitSelectionIntoLines,
  'editor.cloneCaretAbove': cloneCaretAbove,
  'editor.cloneCaretBelow': cloneCaretBelow,
  'editor.escape': escapeEditor,
  'editor.toggleCase': toggleCase,
  'editor.format': (view) => {
    void formatDocument(view)
    return true
  },
  'editor.softUndo': softUndo,
  'editor.softRedo': softRedo,
  'editor.toggleBookmark': toggleBookmarkCommand,
  'editor.nextBookmark': nextBookmark,
  'editor.previousBookmark': previousBookmark,
  'editor.clearBookmarks': clearBookmarks,
  'editor.closeTag': closeTagCommand,
  'editor.numberSelections': (view) => numberSelections(view),
  'find.open': openFind,
  'find.openReplace': openFindReplace,
  'find.wordAtCaret': findWordAtCaret,
  ...Object.fromEntries(Array.from({ length: 9 }, (_, i) => [`editor.foldLevel${i + 1}`, foldLevel(i + 1)])),
}
