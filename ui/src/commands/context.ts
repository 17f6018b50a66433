// The names a binding's "when" can test, answered at the moment of the key press from the focused
// element and the workbench, and the filter that keeps a focused terminal's keys for its shell.
import { searchPanelOpen } from '@codemirror/search'

import { settings } from '../settings'
import { currentEditorView, currentTab, workspace } from '../workbench/model/workspace'
import { wantsTerminalFocus, type Binding } from './keymap'

// Later modules report through these: the palette's open state (set with the palette's commands)
// and whether groups scroll together for a comparison.
export const overlayState = { paletteOpen: (): boolean => false, groupsSynced: (): boolean => false }

function focused(): Element | null {
  return typeof document === 'undefined' ? null : document.activeElement
}

function inside(selector: string): boolean {
  return focused()?.closest(selector) != null
}

// The focus is on the text of an editor (not its panels) or on a large-file view.
function editorElementFocused(): boolean {
  const el = focused()
  if (!el) return false
  if (el.closest('.cm-editor') && !el.closest('.cm-panels')) return true
  return el.matches('.large textarea.input') || el.closest('.large') !== null
}

function textInputFocused(): boolean {
  const el = focused()
  if (!el || editorElementFocused()) return false
  if (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement) return true
  return el instanceof HTMLElement && el.isContentEditable
}

const names: Record<string, () => boolean> = {
  editorFocus: () => editorElementFocused() && !overlayState.paletteOpen(),
  textInputFocus: textInputFocused,
  findFocus: () => inside('.cm-search, .find-bar'),
  findVisible: () => {
    const view = currentEditorView()
    return view !== undefined && searchPanelOpen(view.state)
  },
  toolWindowFocus: () => inside('.tool-window'),
  terminalFocus: () => inside('.terminal-host'),
  overlayVisible: () => overlayState.paletteOpen(),
  largeFile: () => currentTab()?.kind === 'large',
  multiCursor: () => (currentEditorView()?.state.selection.ranges.length ?? 0) > 1,
  hasSelection: () => {
    const view = currentEditorView()
    return view !== undefined && !view.state.selection.main.empty
  },
  focusMode: () => workspace.focusMode,
  comparing: () => currentTab()?.kind === 'compare' || overlayState.groupsSynced(),
  compareTab: () => currentTab()?.kind === 'compare',
}

export const contextNames: readonly string[] = Object.keys(names)

export function evaluateContext(name: string): boolean {
  const test = Object.hasOwn(names, name) ? names[name] : undefined
  return test ? test() : false
}

// With a terminal focused, only bindings meant for the terminal and the commands the user lets
// through reach the dispatcher; every other key goes to the shell.
export function terminalFilter(binding: Binding): boolean {
  if (!names.terminalFocus()) return true
  if (wantsTerminalFocus(binding.when)) return true
  const passthrough = settings.terminal_passthrough_commands
  return Array.isArray(passthrough) && passthrough.includes(binding.command)
}
