// The window's one chooser overlay: which kind is open, and how it was asked for.
import { shallowRef } from 'vue'

export type PaletteKind =
  | 'everywhere' | 'files' | 'actions' | 'recent' | 'tabs' | 'switcher' | 'locations' | 'gotoLine'
  | 'structure' | 'bookmarks' | 'paste' | 'projects' | 'symbols' | 'classes' | 'findInFiles'

export interface PaletteAnchor {
  right: number
  top: number
}

export interface PalettePick {
  path: string | null
  tabId: string | null
}

export interface PaletteState {
  kind: PaletteKind
  step: number
  replace: boolean
  again: number
  anchor: PaletteAnchor | null
  pick?: (chosen: PalettePick) => void
}

export const paletteState = shallowRef<PaletteState | null>(null)

export function openPalette(kind: PaletteKind, step = 0, replace = false, anchor: PaletteAnchor | null = null): PaletteState {
  const open = paletteState.value
  if (open && open.kind === kind) {
    // Asked again while open: the same component stays, only the step and the count move.
    const again = { ...open, step, again: open.again + 1 }
    paletteState.value = again
    return again
  }
  const fresh: PaletteState = { kind, step, replace, again: 0, anchor }
  paletteState.value = fresh
  return fresh
}

// For callers that want a file chosen rather than opened.
export function setPalettePick(pick: (chosen: PalettePick) => void): void {
  if (paletteState.value) paletteState.value = { ...paletteState.value, pick }
}

export function closePalette(): void {
  paletteState.value = null
}

export function anchorBelow(element: Element): PaletteAnchor {
  const box = element.getBoundingClientRect()
  return { right: Math.max(8, window.innerWidth - box.right), top: box.bottom + 4 }
}
