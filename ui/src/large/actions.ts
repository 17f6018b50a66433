// The commands of the edit family that a large-file view carries out itself, and its entry in
// the workbench's maps of large tabs (keyed by the tab's id).
import { nextTick } from 'vue'

import { openPalette } from '../commands/palette/state'
import { findTab, largeActions, workspace } from '../workbench/model'
import { exportRange, replaceAll, saveRangeAs, saveSelectionAs, type WriteHooks } from './commands'
import type { LargeController } from './controller'
import { bindLargeSaver } from './save'

export interface ViewHooks extends WriteHooks {
  openSearch: () => void
  closeSearch: () => void
  step: (forward: boolean) => void
  reveal: (line: number, col: number | null) => void
  searchOpen: () => boolean
}

// The structure tool takes the focus, as the structure popup of an editor does: what is typed
// next goes to its filter (or nowhere while the tool has no field), never into the document.
async function openStructureTool(): Promise<void> {
  workspace.focusMode = false
  workspace.leftTool = 'structure'
  await nextTick()
  const tool = document.querySelector<HTMLElement>('[data-test=tool-left]')
  const field = tool?.querySelector<HTMLElement>('input, button, [tabindex]')
  if (field) field.focus()
  else if (document.activeElement instanceof HTMLElement) document.activeElement.blur()
}

export function actionsFor(c: LargeController, view: ViewHooks) {
  const table: Record<string, (args?: unknown) => unknown> = {
    'editor.undo': () => c.history('undo'),
    'editor.redo': () => c.history('redo'),
    'editor.selectAll': () => c.selectAll(),
    'editor.escape': () =>
      c.others.length ? c.collapse() : view.searchOpen() ? view.closeSearch() : c.click(c.caret.offset, false),
    'editor.cloneCaretAbove': () => c.cloneCaret(-1),
    'editor.cloneCaretBelow': () => c.cloneCaret(1),
    'editor.addNextOccurrence': () => c.addNextOccurrence(),
    'editor.unselectOccurrence': () => c.unselectOccurrence(),
    'editor.selectAllOccurrences': () => c.selectAllOccurrences(),
    'view.toggleWordWrap': () => c.setWrap(!c.wrap),
    'editor.deleteLine': () => c.lineOp('delete'),
    'editor.duplicate': () => c.lineOp('duplicate'),
    'editor.moveLineUp': () => c.lineOp('moveUp'),
    'editor.moveLineDown': () => c.lineOp('moveDown'),
    'navigate.gotoLine': () => openPalette('gotoLine'),
    'find.open': () => view.openSearch(),
    'find.next': () => view.step(true),
    'find.previous': () => view.step(false),
    'find.replaceAll': () => replaceAll(c, view),
    // Replace here is replace all: the view has no field of its own for it.
    'find.openReplace': () => replaceAll(c, view),
    // A large SQL dump's tables, or what the tool says of the file otherwise.
    'navigate.fileStructure': () => openStructureTool(),
    'file.exportRange': () => exportRange(c, view),
    'file.saveSelectionAs': () => saveSelectionAs(c, view),
  }
  const changes = new Set([
    'editor.undo',
    'editor.redo',
    'editor.deleteLine',
    'editor.duplicate',
    'editor.moveLineUp',
    'editor.moveLineDown',
    'find.replaceAll',
    'find.openReplace',
  ])
  return {
    supports: (command: string) => command in table && (!c.readonly || !changes.has(command)),
    act: (command: string, args?: unknown) => table[command]?.(args),
  }
}

export interface LargeViewHandle {
  supports: (command: string) => boolean
  act: (command: string, args?: unknown) => unknown
  reveal: (line: number, col: number | null) => void
  saveSelectionAs?: () => Promise<boolean>
  controller?: LargeController
}

// Where the caret stands (0-based) and how many lines are known, for the line palette.
export function largePosition(c: LargeController): { line: number; col: number; lines: number } {
  return { line: c.caret.line, col: c.caret.col, lines: c.lineTotal() }
}

// Called by the pane with the view of a tab (null when the view goes).
export function bindLargeView(tabId: string, view: LargeViewHandle | null): void {
  bindLargeSaver(tabId, view?.controller ?? null)
  if (!view) {
    largeActions.delete(tabId)
    return
  }
  const c = view.controller
  largeActions.set(tabId, {
    supports: view.supports,
    act: view.act,
    reveal: view.reveal,
    saveRange: view.saveSelectionAs,
    position: c ? () => largePosition(c) : undefined,
    goToOffset: c ? (offset) => c.place(offset).then(() => c.reveal()) : undefined,
    saveBytes: c
      ? (start, end, name) => {
          const tab = findTab(tabId)
          return tab?.kind === 'large' ? saveRangeAs(c, tab.info, start, end, name) : Promise.resolve(false)
        }
      : undefined,
  })
}
