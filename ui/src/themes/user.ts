// The user's themes: JSON-with-comments files in the "themes" folder beside settings.json, each a
// set of changes laid over another theme.
import { backend } from '../backend'
import { showToast } from '../dialogs/toasts'
import { errorText, translate } from '../i18n'
import { settingsStore } from '../settings'
import { isPlainObject, parseJsonc, type JsonValue } from '../settings/jsonc'
import { builtinThemes, GRAFITE } from './builtin'
import { isCssColor } from './colour'
import { allThemes, packageThemes, userThemes, type Theme, type TokenStyle } from './theme'

const MAX_BYTES = 2 * 1024 * 1024
const MAX_LINE = 1024 * 1024
const PASSES = 3

// Keys become parts of custom property names.
const KEY = /^[A-Za-z0-9_-]{1,64}$/

// A colour map of a theme file with everything dropped that is not a plain CSS colour under a
// plain key, so nothing a file holds can end a declaration or rule in the style text.
export function colourMap(value: unknown): Record<string, string> {
  const out: Record<string, string> = {}
  if (!isPlainObject(value)) return out
  for (const [key, colour] of Object.entries(value)) {
    if (KEY.test(key) && isCssColor(colour)) out[key] = colour.trim()
  }
  return out
}

export function tokenMap(value: unknown): Record<string, TokenStyle> {
  const out: Record<string, TokenStyle> = {}
  if (!isPlainObject(value)) return out
  for (const [key, entry] of Object.entries(value)) {
    if (!KEY.test(key)) continue
    if (isCssColor(entry)) {
      out[key] = entry.trim()
    } else if (isPlainObject(entry)) {
      const style: Exclude<TokenStyle, string> = {}
      if (isCssColor(entry.color)) style.color = entry.color.trim()
      for (const flag of ['italic', 'bold', 'underline'] as const) {
        if (typeof entry[flag] === 'boolean') style[flag] = entry[flag]
      }
      out[key] = style
    }
  }
  return out
}

export interface ThemeFile {
  fileName: string
  data: { [key: string]: JsonValue }
}

const text = (value: unknown) => (typeof value === 'string' ? value : '')

// Resolves theme files in at most three passes: a file whose base is not known yet waits for the
// next pass, so a chain of files resolves whatever order the folder lists them in. Files whose
// base is never found (missing, or a cycle) are left out.
export function resolveUserThemes(files: readonly ThemeFile[], packages: readonly Theme[] = []): Theme[] {
  const resolved: Theme[] = []
  let pending = [...files]
  for (let pass = 0; pass < PASSES && pending.length > 0; pass++) {
    const waiting: ThemeFile[] = []
    for (const file of pending) {
      const wanted = text(file.data.extends) || GRAFITE
      const base = [...builtinThemes, ...packages, ...resolved].find((t) => t.name === wanted)
      if (!base) {
        waiting.push(file)
        continue
      }
      const type = file.data.type === 'dark' || file.data.type === 'light' ? file.data.type : base.type
      resolved.push({
        name: text(file.data.name) || file.fileName.replace(/\.json$/i, ''),
        type,
        ui: { ...base.ui, ...colourMap(file.data.ui) },
        editor: { ...base.editor, ...colourMap(file.data.editor) },
        tokens: { ...base.tokens, ...tokenMap(file.data.tokens) },
        terminal: { ...base.terminal, ...colourMap(file.data.terminal) },
      })
    }
    pending = waiting
  }
  return resolved
}

const separatorOf = (path: string) => (path.includes('\\') ? '\\' : '/')

export function themesFolderOf(settingsPath: string): string {
  const sep = separatorOf(settingsPath)
  return settingsPath.slice(0, settingsPath.lastIndexOf(sep) + 1) + 'themes'
}

export function themesFolder(): string {
  const path = settingsStore.settingsPath.value
  return path ? themesFolderOf(path) : ''
}

export function isThemeFile(path: string | null | undefined): boolean {
  const folder = themesFolder()
  // Paths keep their letter case: "Themes" beside "themes" is another folder.
  return !!folder && !!path && path.startsWith(folder + separatorOf(folder))
}

function joinPath(folder: string, name: string): string {
  return folder + separatorOf(folder) + name
}

type Entry = { name: string; isDir: boolean }

async function listFolder(folder: string): Promise<Entry[]> {
  try {
    // The folder is optional: one that is not there is asked no listing, which would fail.
    const [kind] = (await backend.fsExists([folder])) as (boolean | null)[]
    if (kind !== true) return []
    const filters = { showHidden: true, folderExcludes: [], fileExcludes: [], useGitignore: false }
    return (await backend.treeList(folder, filters)) as Entry[]
  } catch {
    // A missing or unreadable folder holds no themes.
    return []
  }
}

let generation = 0

export async function loadUserThemes(): Promise<void> {
  const folder = themesFolder()
  if (!folder) return
  const mine = ++generation
  const entries = await listFolder(folder)
  const files: ThemeFile[] = []
  for (const entry of entries) {
    if (entry.isDir || !/\.json$/i.test(entry.name)) continue
    try {
      const opened = await backend.textOpen(joinPath(folder, entry.name), { maxBytes: MAX_BYTES, maxLine: MAX_LINE })
      if (opened.kind !== 'text') continue
      const data = parseJsonc(String(opened.text))
      if (!isPlainObject(data)) throw new Error(translate('settings.notObject'))
      files.push({ fileName: entry.name, data })
    } catch (failure) {
      showToast(translate('theme.userError', { name: entry.name, detail: errorText(failure) }), 'error', {
        timeout: 8000,
      })
    }
  }
  // A later reading started meanwhile; its result is the one that counts.
  if (mine !== generation) return
  // The window applies its theme again whenever the list of themes changes.
  userThemes.value = resolveUserThemes(files, packageThemes.value)
}

// A name not yet taken by any theme, letter case aside: the base text, then with " 2", " 3" ...
// Names of files already in the folder count as taken too, so a file whose theme bears another
// name is never overwritten.
export function freeThemeName(base: string, themes: readonly Theme[], fileStems: readonly string[] = []): string {
  const taken = new Set([...themes.map((t) => t.name), ...fileStems].map((n) => n.toLowerCase()))
  let name = base
  for (let n = 2; taken.has(name.toLowerCase()); n++) name = `${base} ${n}`
  return name
}

export function newThemeText(name: string, baseName: string, themes: readonly Theme[]): string {
  const base = themes.find((t) => t.name === baseName)
  const record = {
    name,
    extends: baseName,
    type: base?.type ?? 'dark',
    ui: { accent: base?.ui.accent ?? '#3574f0' },
    editor: {},
    tokens: {},
  }
  return JSON.stringify(record, null, 2) + '\n'
}

// Writes a new theme over the current one into the themes folder and opens it for editing; the
// new theme is not selected.
export async function newThemeFromCurrent(openFile?: (path: string) => unknown): Promise<void> {
  const folder = themesFolder()
  if (!folder) return
  const baseName = text(settingsStore.settings.theme) || GRAFITE
  await backend.fsCreateDir(folder).catch(() => undefined)
  const stems = (await listFolder(folder)).filter((e) => !e.isDir).map((e) => e.name.replace(/\.json$/i, ''))
  const name = freeThemeName(translate('theme.newName'), allThemes.value, stems)
  const path = joinPath(folder, name + '.json')
  try {
    await backend.textSave(newThemeText(name, baseName, allThemes.value), {
      path,
      encoding: 'utf-8',
      bom: false,
      lineEnding: 'lf',
      atomic: true,
      overwrite: true,
      expected: null,
    })
  } catch (failure) {
    showToast(errorText(failure), 'error', { timeout: 8000 })
    return
  }
  await loadUserThemes()
  await openFile?.(path)
  showToast(translate('theme.created', { name }), 'info', { timeout: 8000 })
}
