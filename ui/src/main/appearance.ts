// The settings as the page's appearance: the theme, the size and font custom properties of the
// root element, the diff colours, the window's ground colour and the large-file memory budget.
import { backend } from '../backend'
import { settingsStore } from '../settings'
import type { JsonObject } from '../settings/jsonc'
import { editorFontSize, tabFontSize, treeFontSize } from '../settings/store'
import { absentFonts, shell } from '../shell'
import { applyTheme, currentTheme, systemPrefersDark, themeByName, themeNameFor } from '../themes'
import { bumpEditorConfig, groupViews, workspace } from '../workbench/model/workspace'
import { withoutAbsentFonts } from './fonts'
import { insideShell } from './window'

const CODE_FALLBACK = "'JetBrains Mono', Consolas, Menlo, 'DejaVu Sans Mono', monospace"
const DIFF_COLORS = new Set(['sbs', 'submerge', 'git'])

const positive = (value: unknown): value is number => typeof value === 'number' && value > 0

// A font name inside single quotes: quotes and backslashes of the name are escaped, so the name
// can never end the string early.
export function quotedFont(name: string): string {
  return `'${name.replace(/[\\']/g, (c) => '\\' + c).replace(/[\n\r\f]/g, ' ')}'`
}

export function appearanceProperties(settings: JsonObject): Record<string, string> {
  const editor = editorFontSize(settings)
  const tree = treeFontSize(settings)
  const tab = tabFontSize(settings)
  const face = typeof settings.font_face === 'string' && settings.font_face.trim() ? settings.font_face.trim() : ''
  const lineHeight = typeof settings.line_height === 'number' ? settings.line_height : 1.5
  const uiSize = typeof settings.ui_font_size === 'number' ? settings.ui_font_size : 13
  const fallback = withoutAbsentFonts(CODE_FALLBACK, absentFonts())
  return {
    '--editor-font-size': `${editor}px`,
    '--editor-line-height': String(lineHeight),
    '--editor-ligatures': settings.font_ligatures ? 'normal' : 'none',
    '--font-code': face ? `${quotedFont(face)}, ${fallback}` : fallback,
    '--ui-font-size': `${uiSize}px`,
    '--tree-font-size': `${tree}px`,
    '--tree-icon-size': `${positive(settings.tree_icon_size) ? settings.tree_icon_size : Math.round(tree * 1.4)}px`,
    '--tab-font-size': `${tab}px`,
    '--tab-icon-size': `${tabIconSize(settings)}px`,
    '--tab-height': `${Math.max(38, Math.round(tab * 2.6))}px`,
  }
}

export function tabIconSize(settings: JsonObject): number {
  return positive(settings.tab_icon_size) ? settings.tab_icon_size : Math.round(tabFontSize(settings) * 1.45)
}

export function diffColors(settings: JsonObject): string {
  const value = settings.compare_colors
  return typeof value === 'string' && DIFF_COLORS.has(value) ? value : 'sbs'
}

// Reconfigures the documents each group shows, so settings reach the editors at once.
export type DocumentReconfigure = (groupId: string) => void
let reconfigureShown: DocumentReconfigure | null = null
export function setShownDocumentReconfigure(fn: DocumentReconfigure): void {
  reconfigureShown = fn
}

// Applies the settings in force (the stored ones with a running zoom or the settings dialog's
// preview laid over them), so every path that changes them shows at once.
export function applyAppearance(): void {
  const settings = settingsStore.settings
  applyTheme(themeByName(themeNameFor(settings, systemPrefersDark())))
  const root = document.documentElement
  for (const [name, value] of Object.entries(appearanceProperties(settings))) root.style.setProperty(name, value)
  root.setAttribute('data-diff-colors', diffColors(settings))
  const ground = currentTheme.value.ui.bg
  if (insideShell() && ground) void shell().window('set_background_color', { color: ground }).catch(() => undefined)
  const budget = positive(settings.large_file_budget_mb) ? settings.large_file_budget_mb : 256
  void Promise.resolve()
    .then(() => backend.largeSetBudget(budget))
    .catch(() => undefined)
  bumpEditorConfig()
  for (const group of workspace.groups) {
    if (!groupViews.get(group.id)) continue
    reconfigureShown?.(group.id)
    groupViews.get(group.id)?.requestMeasure()
  }
}
