// Tab and Shift+Tab inside a modal box: the focus goes round its controls and never leaves it.
export function cycleFocus(items: readonly HTMLElement[], backwards: boolean): void {
  if (!items.length) return
  const at = items.indexOf(document.activeElement as HTMLElement)
  const next = backwards ? (at <= 0 ? items.length - 1 : at - 1) : at < 0 || at === items.length - 1 ? 0 : at + 1
  items[next]!.focus()
}

// Palettes, dialogs and menus the user may be typing into. Whatever finishes late and asks for the
// editor (a file's answer from the back end, say) leaves the focus where it is while one has it.
const OVERLAYS = '[role=dialog], [role=alertdialog], [aria-modal=true], [role=menu]'

export function overlayHasFocus(): boolean {
  const active = document.activeElement
  return !!active && active !== document.body && !!active.closest(OVERLAYS)
}
