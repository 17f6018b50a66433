// The window's one context menu, until the full menus arrive: a list of items at the pointer.
import { shallowRef } from 'vue'

export interface MenuItem {
  label?: string
  separator?: boolean
  disabled?: boolean
  checked?: boolean
  run?: () => unknown
  children?: MenuItem[]
}

export interface OpenMenu {
  x: number
  y: number
  items: MenuItem[]
  // The element that had the focus, given back when the menu closes.
  returnFocus: HTMLElement | null
}

export const contextMenu = shallowRef<OpenMenu | null>(null)

export function openContextMenu(event: { clientX: number; clientY: number }, items: MenuItem[]): void {
  contextMenu.value = {
    x: event.clientX,
    y: event.clientY,
    items,
    returnFocus: document.activeElement instanceof HTMLElement ? document.activeElement : null,
  }
}

export function closeContextMenu(): void {
  const menu = contextMenu.value
  contextMenu.value = null
  menu?.returnFocus?.focus?.()
}

export function chooseMenuItem(item: MenuItem): void {
  if (item.disabled || item.separator || item.children) return
  closeContextMenu()
  void Promise.resolve().then(() => item.run?.())
}
