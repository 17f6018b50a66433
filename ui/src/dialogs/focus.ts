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

// Keeps the focus inside a modal box while it is open: whatever takes the focus behind it (a late
// answer that asks for the editor, a restore of an earlier focus) hands it straight back, so keys
// typed into the dialog never reach the document behind. Other overlays (a menu or palette opened
// over it) keep theirs. Answers the function that stops it.
export function holdFocus(box: () => HTMLElement | null, target: () => HTMLElement | null): () => void {
  const onFocusIn = (e: FocusEvent): void => {
    const inside = box()
    const taken = e.target instanceof Element ? e.target : null
    if (!inside || !taken || inside.contains(taken) || taken.closest(OVERLAYS)) return
    target()?.focus()
  }
  document.addEventListener('focusin', onFocusIn, true)
  return () => document.removeEventListener('focusin', onFocusIn, true)
}

// Once a modal box is gone, gives the focus back to what had it when the box opened, unless something
// took it meanwhile (a palette opened at once, the tab the box's action opened): keys typed there must
// stay there. `unless` names one more reason to leave it.
export function returnFocusLater(back: Element | null, unless?: () => boolean): void {
  setTimeout(() => {
    const active = document.activeElement
    if (active && active !== document.body) return
    if (unless?.()) return
    if (back instanceof HTMLElement && back.isConnected) back.focus()
  })
}
