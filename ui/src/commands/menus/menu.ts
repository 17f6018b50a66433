// Menu items, their clean-up, and the window's one context menu.
import { ref, shallowRef } from 'vue'

import { keysForCommand, suspendWhile } from '../keymap'
import { canRunCommand, getCommand, runCommand } from '../registry'

export type MenuItem =
  | { separator: true }
  | { header: { title: string; lines: string[] } }
  | MenuEntry

export interface MenuEntry {
  label: string
  keys?: string
  checked?: boolean
  disabled?: boolean
  danger?: boolean
  hidden?: boolean
  submenu?: MenuItem[]
  run?: () => unknown
  // Made for a command id that is not registered: dropped when its menu is built.
  unregistered?: boolean
}

// How many menus are open with their keys: while one is, no key reaches the key bindings (an
// Escape meant for the menu would otherwise also collapse the editor's selection).
export const menuKeysTaken = ref(0)
suspendWhile(() => menuKeysTaken.value > 0)

export const isSeparator = (item: MenuItem): item is { separator: true } => 'separator' in item
export const isHeader = (item: MenuItem): item is { header: { title: string; lines: string[] } } => 'header' in item
export const isEntry = (item: MenuItem): item is MenuEntry => !isSeparator(item) && !isHeader(item)

// Hidden entries and entries of unknown commands go; no separator is left first, doubled or last.
export function tidyMenuItems(items: readonly MenuItem[]): MenuItem[] {
  const out: MenuItem[] = []
  for (const item of items) {
    if (isEntry(item)) {
      if (item.hidden || item.unregistered) continue
      out.push(item.submenu ? { ...item, submenu: tidyMenuItems(item.submenu) } : item)
    } else if (isSeparator(item)) {
      if (out.length && !isSeparator(out[out.length - 1])) out.push(item)
    } else {
      out.push(item)
    }
  }
  while (out.length && isSeparator(out[out.length - 1])) out.pop()
  return out
}

export function commandItem(id: string, args?: unknown, label?: string): MenuEntry {
  const command = getCommand(id)
  if (!command) return { label: label ?? id, unregistered: true }
  return {
    label: label ?? command.title() ?? id,
    keys: keysForCommand(id),
    disabled: !canRunCommand(id),
    run: () => runCommand(id, args),
  }
}

export interface ContextMenuState {
  x: number
  y: number
  items: MenuItem[]
}

export const contextMenuState = shallowRef<ContextMenuState | null>(null)

export function openContextMenu(event: { clientX: number; clientY: number; preventDefault?: () => void; pageX?: number; pageY?: number }, items: readonly MenuItem[]): void {
  event.preventDefault?.()
  contextMenuState.value = { x: event.pageX ?? event.clientX, y: event.pageY ?? event.clientY, items: tidyMenuItems(items) }
}

export function closeContextMenu(): void {
  contextMenuState.value = null
}

// Where a context menu of size w × h opening at the pointer goes in a W × H window.
export function placeContextMenu(x: number, y: number, w: number, h: number, W: number, H: number): { left: number; top: number; maxHeight: number | null } {
  const left = x + w > W - 4 ? Math.max(4, x - w) : x
  if (h > H - 8) return { left, top: 4, maxHeight: H - 8 }
  let top = y
  if (y + h > H - 4) top = y - h >= 4 ? y - h : Math.max(4, H - 4 - h)
  return { left, top, maxHeight: null }
}

// Where a submenu goes: beside its entry's right edge, 6 px above it; to the left when it would
// pass the window's right edge; moved up when it would pass the bottom.
export function placeSubmenu(entry: { left: number; right: number; top: number }, w: number, h: number, W: number, H: number): { left: number; top: number } {
  let left = entry.right
  if (left + w > W - 4) left = entry.left - w
  let top = entry.top - 6
  const over = top + h - (H - 4)
  if (over > 0) top = Math.max(4, top - over)
  return { left, top }
}
