// Tab and Shift+Tab inside a modal box: the focus goes round its controls and never leaves it.
export function cycleFocus(items: readonly HTMLElement[], backwards: boolean): void {
  if (!items.length) return
  const at = items.indexOf(document.activeElement as HTMLElement)
  const next = backwards ? (at <= 0 ? items.length - 1 : at - 1) : at < 0 || at === items.length - 1 ? 0 : at + 1
  items[next]!.focus()
}
