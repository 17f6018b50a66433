// The colour record of a theme, the lists of known themes and the theme in effect. Applying a
// theme writes custom properties on the root element only; every style reads them, so a change of
// theme re-colours the window without re-rendering anything.
import { computed, shallowRef } from 'vue'

import { builtinThemes, GRAFITE } from './builtin'
import { lineHighlightOverlay, readableLinkColor } from './colour'
import { mountHighlightStyle } from './editor'

export type TokenStyle = string | { color?: string; italic?: boolean; bold?: boolean; underline?: boolean }

export interface Theme {
  name: string
  type: 'dark' | 'light'
  ui: Record<string, string>
  editor: Record<string, string>
  tokens: Record<string, TokenStyle>
  terminal: Record<string, string>
}

export { builtinThemes }

// Themes of enabled extension packages (filled by the packages store once it exists).
export const packageThemes = shallowRef<readonly Theme[]>([])
// Themes of the user's themes folder, replaced as a whole by each reading of the folder.
export const userThemes = shallowRef<readonly Theme[]>([])

export const allThemes = computed<readonly Theme[]>(() => [
  ...builtinThemes,
  ...packageThemes.value,
  ...userThemes.value,
])

const grafite = builtinThemes[0]!

// First theme of the list with exactly this name; so a built-in theme is never shadowed.
export function themeByName(name: unknown): Theme {
  return allThemes.value.find((t) => t.name === name) ?? grafite
}

// The theme last applied; the default dark theme until the first application.
export const currentTheme = shallowRef<Theme>(grafite)

type SettingsLike = Record<string, unknown>

const nonEmpty = (value: unknown): value is string => typeof value === 'string' && value !== ''

// The theme name the settings ask for: the light or dark choice while following the system
// (each falling back to `theme` when empty), else `theme`.
export function themeNameFor(settings: SettingsLike, prefersDark: boolean): string {
  const fallback = nonEmpty(settings.theme) ? settings.theme : GRAFITE
  if (settings.theme_follow_system !== true) return fallback
  const chosen = prefersDark ? settings.theme_dark : settings.theme_light
  return nonEmpty(chosen) ? chosen : fallback
}

export function systemPrefersDark(): boolean {
  return typeof window !== 'undefined' && typeof window.matchMedia === 'function'
    ? window.matchMedia('(prefers-color-scheme: dark)').matches
    : false
}

export function themeForSettings(settings: SettingsLike, prefersDark = systemPrefersDark()): Theme {
  return themeByName(themeNameFor(settings, prefersDark))
}

const tokenColor = (value: TokenStyle | undefined) => (typeof value === 'string' ? value : value?.color)

// The properties a theme writes, in writing order. Later entries of the same name win.
export function themeProperties(theme: Theme): [string, string | undefined][] {
  const out: [string, string | undefined][] = []
  for (const [key, value] of Object.entries(theme.ui)) out.push([`--ui-${key}`, value])
  out.push(['--ui-link', readableLinkColor(theme.ui, theme.type)])
  for (const [key, value] of Object.entries(theme.editor)) out.push([`--editor-${key}`, value])
  for (const [key, value] of Object.entries(theme.terminal)) out.push([`--terminal-${key}`, value])
  for (const [key, value] of Object.entries(theme.tokens)) out.push([`--token-${key}`, tokenColor(value)])
  const { ui, editor } = theme
  out.push(
    ['--tab-active-bg', ui['tab-active-bg']],
    ['--tab-inactive-bg', ui['tab-inactive-bg']],
    ['--status-bg', ui['status-bg']],
    ['--status-text', ui['status-text']],
    ['--status-warn', ui.warn],
    ['--editor-gutter', editor.gutter],
    ['--editor-line-highlight-overlay', lineHighlightOverlay(editor.bg, editor['line-highlight'])],
    ['--caret', editor.caret],
    ['--selection-bg', editor.selection],
    ['--match-bg', editor.match],
    ['--match-border', editor['match-border']],
    ['--match-current-bg', editor['match-current']],
    ['--match-current-border', editor['match-current']],
    ['--match-current-text', editor['match-current-text'] || editor.text],
  )
  return out
}

// The theme of a name made current, for callers that hold only the chosen name.
export function applyThemeNamed(name: string): void {
  applyTheme(themeByName(name))
}

// Makes a theme current. A property is written only when its value is a non-empty text and none
// is ever removed, so a key that a later theme lacks keeps the earlier theme's value.
export function applyTheme(theme: Theme, root: HTMLElement = document.documentElement): void {
  for (const [name, value] of themeProperties(theme)) {
    if (nonEmpty(value)) root.style.setProperty(name, value)
  }
  root.style.colorScheme = theme.type
  root.setAttribute('data-theme', theme.type)
  if (nonEmpty(theme.ui.bg)) root.style.background = theme.ui.bg
  mountHighlightStyle(theme, root.ownerDocument)
  currentTheme.value = theme
}
