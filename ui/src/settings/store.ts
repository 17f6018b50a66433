// The settings store: settings.json laid over the defaults and the project's settings, published
// as one reactive object. Changes from the interface rewrite only the changed key in the user's
// text, so their comments and layout stay.
import { reactive, ref, shallowRef } from 'vue'

import { defaultSettingsText } from './defaults'
import {
  deepMerge,
  isPlainObject,
  parseJsonc,
  removeJsoncKey,
  setJsoncKey,
  type JsonObject,
  type JsonValue,
} from './jsonc'

// What the store needs of the back end (the facade's configuration commands).
export interface SettingsBackend {
  configRead(name: string): Promise<{ path: string; text: string | null }>
  configWrite(name: string, text: string): Promise<unknown>
  sublimePreferences(): Promise<string | null>
}

// What the store needs of the interface texts.
export type Translate = (key: string) => string

export const defaultSettings: JsonObject = parseJsonc(defaultSettingsText) as JsonObject

export interface SettingsStore {
  settings: JsonObject
  settingsError: { value: string | null }
  settingsPath: { value: string }
  loadSettings(pending?: Promise<{ path: string; text: string | null }>): Promise<void>
  applySettingsText(text: string): void
  setProjectSettings(value: unknown): void
  currentSettings(): JsonObject
  settingsFor(language?: string | null): JsonObject
  setSetting(key: string, value: JsonValue): Promise<void>
  saveSettings(changes: JsonObject): Promise<void>
  previewSettings(changes: JsonObject): void
  fileText(): string
}

const SETTINGS_FILE = 'settings.json'

// A project's own file may shape how its text is edited and listed, never what runs: program
// paths, shells, proxies, package sources and agent permissions stay the user's.
export const projectSettingKeys: ReadonlySet<string> = new Set([
  'tab_size', 'translate_tabs_to_spaces', 'detect_indentation', 'word_wrap', 'rulers',
  'draw_white_space', 'highlight_line', 'minimap', 'info_columns', 'sticky_scroll',
  'sticky_scroll_lines', 'auto_close_brackets', 'indent_guides', 'trim_trailing_white_space_on_save',
  'ensure_newline_at_eof_on_save', 'default_line_ending', 'default_encoding', 'auto_complete',
  'auto_complete_in_text', 'auto_complete_enter', 'auto_complete_other_files', 'rudi_ignore',
  'hover_docs', 'laravel_inline_values', 'folder_exclude_patterns', 'file_exclude_patterns',
  'show_hidden_files', 'use_gitignore', 'index_exclude_patterns', 'search_use_gitignore',
  'compare_view', 'compare_context_lines', 'compare_ignore_trim', 'compare_ignore_all_space',
  'compare_ignore_case', 'languages',
])

// The keys that a language entry may set (those read per document).
const perLanguageKeys = new Set([
  'tab_size', 'translate_tabs_to_spaces', 'detect_indentation', 'word_wrap', 'highlight_line',
  'draw_white_space', 'auto_close_brackets', 'rulers', 'minimap', 'auto_complete', 'auto_complete_enter',
])

export function projectSettingsAllowed(value: JsonObject): JsonObject {
  const out: JsonObject = {}
  for (const [key, v] of Object.entries(value)) {
    if (!projectSettingKeys.has(key)) continue
    if (key === 'languages') {
      if (!isPlainObject(v)) continue
      const languages: JsonObject = {}
      for (const [language, entry] of Object.entries(v)) {
        if (!isPlainObject(entry) || language === '__proto__' || language === 'constructor' || language === 'prototype') continue
        languages[language] = Object.fromEntries(Object.entries(entry).filter(([k]) => perLanguageKeys.has(k)))
      }
      out.languages = languages
    } else {
      out[key] = v
    }
  }
  return out
}

function replaceContents(target: JsonObject, source: JsonObject) {
  for (const k of Object.keys(target)) if (!(k in source)) delete target[k]
  Object.assign(target, source)
}

// Only these keys are brought from Sublime Text on the first run, in this order.
export function sublimeFirstRunValues(text: string | null): [string, JsonValue][] {
  if (!text) return []
  let prefs: JsonValue
  try {
    prefs = parseJsonc(text)
  } catch {
    return []
  }
  if (!isPlainObject(prefs)) return []
  const out: [string, JsonValue][] = []
  const plain = (v: JsonValue | undefined) => v !== undefined && v !== null && v !== 'auto'
  for (const key of ['font_size', 'tab_size', 'translate_tabs_to_spaces']) {
    if (plain(prefs[key])) out.push([key, prefs[key]])
  }
  if (typeof prefs.word_wrap === 'boolean') out.push(['word_wrap', prefs.word_wrap])
  if (Array.isArray(prefs.rulers)) {
    const rulers = prefs.rulers
      .map((r) => (Array.isArray(r) ? r[0] : r))
      .filter((r): r is number => typeof r === 'number')
    out.push(['rulers', rulers])
  }
  const ws = prefs.draw_white_space
  if (ws === 'none' || ws === 'selection' || ws === 'all') {
    out.push(['draw_white_space', ws])
  } else if (Array.isArray(ws)) {
    out.push(['draw_white_space', ws.includes('all') ? 'all' : ws.length ? 'selection' : 'none'])
  }
  return out
}

export function firstRunSettingsText(values: [string, JsonValue][], t: Translate): string {
  const lines = ['// ' + t('settings.userHeader'), '{']
  if (values.length === 0) lines.push('')
  for (const [key, value] of values) {
    lines.push(`  ${JSON.stringify(key)}: ${JSON.stringify(value)}, // ${t('settings.fromSublime')}`)
  }
  lines.push('}')
  return lines.join('\n') + '\n'
}

function clampSize(size: unknown, zoom: unknown, fallback: number): number {
  const base = typeof size === 'number' && size !== 0 ? size : fallback
  const add = typeof zoom === 'number' ? zoom : 0
  return Math.min(72, Math.max(8, Math.round(base + add)))
}

export const editorFontSize = (s: JsonObject) => clampSize(s.font_size, s.font_zoom, 15)
export const treeFontSize = (s: JsonObject) => clampSize(s.tree_font_size, s.tree_font_zoom, 13)
export const tabFontSize = (s: JsonObject) => clampSize(s.tab_font_size, s.tab_font_zoom, 13)
export const agentFontSize = (s: JsonObject) => clampSize(s.agent_font_size, s.agent_font_zoom, 15)

export function createSettingsStore(backend: SettingsBackend, t: Translate): SettingsStore {
  const settings = reactive<JsonObject>({ ...defaultSettings })
  const settingsError = ref<string | null>(null)
  const settingsPath = ref('')
  let text = ''
  let project: JsonObject | null = null
  const stored = shallowRef<JsonObject>({ ...defaultSettings })
  // Writes of settings.json leave in the order they were made, so an older text never lands
  // after a newer one.
  let writeChain: Promise<unknown> = Promise.resolve()
  const writeFile = (content: string) => {
    const write = writeChain.then(() => backend.configWrite(SETTINGS_FILE, content))
    writeChain = write.catch(() => undefined)
    return write
  }

  function apply(): void {
    try {
      const parsed = parseJsonc(text)
      if (!isPlainObject(parsed)) throw new Error(t('settings.notObject'))
      let merged = deepMerge(defaultSettings, parsed)
      if (project) merged = deepMerge(merged, project)
      stored.value = merged
      replaceContents(settings, merged)
      settingsError.value = null
    } catch (e) {
      settingsError.value = e instanceof Error ? e.message : String(e)
    }
  }

  async function createSettingsFile(): Promise<void> {
    let prefs: string | null = null
    try {
      prefs = await backend.sublimePreferences()
    } catch {
      prefs = null
    }
    const created = firstRunSettingsText(sublimeFirstRunValues(prefs), t)
    await writeFile(created)
    text = created
  }

  return {
    settings,
    settingsError,
    settingsPath,
    async loadSettings(pending) {
      const answer = await (pending ?? backend.configRead(SETTINGS_FILE))
      settingsPath.value = answer.path
      if (answer.text === null) {
        await createSettingsFile()
      } else {
        text = answer.text
      }
      apply()
    },
    applySettingsText(newText) {
      text = newText
      apply()
    },
    setProjectSettings(value) {
      project = isPlainObject(value) ? projectSettingsAllowed(value) : null
      apply()
    },
    currentSettings: () => stored.value,
    settingsFor(language) {
      const languages = settings.languages
      const entry = language && isPlainObject(languages) ? languages[language] : undefined
      return isPlainObject(entry) ? { ...settings, ...entry } : settings
    },
    async setSetting(key, value) {
      settings[key] = value
      const next = setJsoncKey(text, key, value, t('settings.fromSublime'))
      if (next === null) return
      text = next
      stored.value = { ...stored.value, [key]: value }
      try {
        await writeFile(next)
      } catch {
        // A failed one-key write is silent: the value stays in force for this session.
      }
    },
    async saveSettings(changes) {
      let next: string | null = text
      for (const [key, value] of Object.entries(changes)) {
        const isDefault = key in defaultSettings && JSON.stringify(defaultSettings[key]) === JSON.stringify(value)
        next = isDefault ? removeJsoncKey(next, key) : setJsoncKey(next, key, value, t('settings.fromSublime'))
        if (next === null) throw new Error(t('settings.notObject'))
      }
      await writeFile(next)
      text = next
      apply()
    },
    previewSettings(changes) {
      replaceContents(settings, { ...stored.value, ...changes })
    },
    fileText: () => text,
  }
}
