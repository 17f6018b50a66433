// Bringing a user's Sublime Text preferences into settings.json and their own Sublime key
// bindings into keybindings.json: names, values, key notation and commands translated, then one
// report of what came over and what was left out.
import { normalizeKeys } from '../commands/keymap'
import { isPlainObject, jsoncTokens, parseJsonc, type JsonObject, type JsonValue } from './jsonc'

// ---------------------------------------------------------------------------------------------
// Preferences

const COPIED = [
  'font_size', 'font_face', 'tab_size', 'translate_tabs_to_spaces', 'highlight_line',
  'ensure_newline_at_eof_on_save', 'folder_exclude_patterns', 'file_exclude_patterns',
  'detect_indentation', 'auto_complete',
]

// The order in which the keys are written, so new keys reach settings.json in this order.
const ORDER = [
  'font_size', 'font_face', 'tab_size', 'translate_tabs_to_spaces', 'word_wrap', 'highlight_line',
  'ensure_newline_at_eof_on_save', 'folder_exclude_patterns', 'file_exclude_patterns',
  'detect_indentation', 'auto_complete', 'rulers', 'draw_white_space',
  'trim_trailing_white_space_on_save', 'default_line_ending', 'hot_exit', 'auto_save', 'font_ligatures',
]

export function mapSublimePreferences(prefs: JsonObject): JsonObject {
  const out: JsonObject = {}
  const has = (key: string) => Object.hasOwn(prefs, key)
  for (const key of COPIED) {
    const value = prefs[key]
    if (has(key) && value !== null && value !== 'auto') out[key] = value
  }
  if (prefs.word_wrap === true || prefs.word_wrap === false) out.word_wrap = prefs.word_wrap
  if (Array.isArray(prefs.rulers)) {
    out.rulers = prefs.rulers
      .map((r) => (Array.isArray(r) ? r[0] : r))
      .filter((r): r is number => typeof r === 'number')
  }
  const white = prefs.draw_white_space
  if (white === 'none' || white === 'selection' || white === 'all') out.draw_white_space = white
  else if (Array.isArray(white)) out.draw_white_space = white.includes('all') ? 'all' : white.length ? 'selection' : 'none'
  if (has('trim_trailing_white_space_on_save')) {
    const trim = prefs.trim_trailing_white_space_on_save
    out.trim_trailing_white_space_on_save = trim === true || trim === 'all'
  }
  const endings: Record<string, string> = { windows: 'crlf', unix: 'lf', system: 'system' }
  const ending = prefs.default_line_ending
  if (typeof ending === 'string' && Object.hasOwn(endings, ending)) out.default_line_ending = endings[ending]
  if (has('hot_exit')) out.hot_exit = !(prefs.hot_exit === false || prefs.hot_exit === 'disabled')
  if (prefs.save_on_focus_lost === true) out.auto_save = 'focus'
  if (Array.isArray(prefs.font_options)) {
    out.font_ligatures = !(prefs.font_options.includes('no_liga') || prefs.font_options.includes('no_calt'))
  }
  const ordered: JsonObject = {}
  for (const key of ORDER) if (Object.hasOwn(out, key)) ordered[key] = out[key]
  return ordered
}

// ---------------------------------------------------------------------------------------------
// Commands

export type CommandKind = 'editor' | 'global'

export interface Translation {
  command: string
  args?: JsonValue
  kind: CommandKind
}

const EDITOR: Record<string, string> = {
  goto_definition: 'rudi.gotoDefinition', goto_reference: 'rudi.findUsages',
  find_under_expand: 'editor.addNextOccurrence', find_all_under: 'editor.selectAllOccurrences',
  split_selection_into_lines: 'editor.splitSelectionIntoLines',
  soft_undo: 'editor.softUndo', soft_redo: 'editor.softRedo', undo: 'editor.undo', redo: 'editor.redo',
  redo_or_repeat: 'editor.redo',
  duplicate_line: 'editor.duplicate', swap_line_up: 'editor.moveLineUp', swap_line_down: 'editor.moveLineDown',
  join_lines: 'editor.joinLines',
  reindent: 'editor.autoIndent', upper_case: 'editor.toggleCase', lower_case: 'editor.toggleCase',
  swap_case: 'editor.toggleCase',
  fold: 'editor.fold', unfold: 'editor.unfold', unfold_all: 'editor.unfoldAll',
  toggle_bookmark: 'editor.toggleBookmark', next_bookmark: 'editor.nextBookmark',
  prev_bookmark: 'editor.previousBookmark', clear_bookmarks: 'editor.clearBookmarks',
  paste_and_indent: 'editor.pasteAndIndent', paste_from_history: 'editor.pasteFromHistory',
  close_tag: 'editor.closeTag', select_all: 'editor.selectAll', auto_complete: 'editor.complete',
}

const GLOBAL: Record<string, string> = {
  goto_symbol_in_project: 'navigate.gotoSymbol',
  find_next: 'find.next', find_prev: 'find.previous',
  close: 'tabs.close', close_file: 'tabs.close', reopen_last_file: 'tabs.reopenClosed',
  next_view: 'tabs.next', prev_view: 'tabs.previous', next_view_in_stack: 'tabs.switcher',
  prev_view_in_stack: 'tabs.switcherBack',
  toggle_side_bar: 'view.toolProject', toggle_full_screen: 'view.fullScreen',
  toggle_distraction_free: 'view.distractionFree', toggle_minimap: 'view.toggleMinimap',
  increase_font_size: 'view.zoomIn', decrease_font_size: 'view.zoomOut', reset_font_size: 'view.zoomReset',
  new_file: 'file.new', prompt_open_file: 'file.open', prompt_open_folder: 'file.openFolder',
  save: 'file.save', prompt_save_as: 'file.saveAs', save_all: 'file.saveAll',
}

const editor = (command: string, args?: JsonValue): Translation =>
  args === undefined ? { command, kind: 'editor' } : { command, args, kind: 'editor' }
const global = (command: string, args?: JsonValue): Translation =>
  args === undefined ? { command, kind: 'global' } : { command, args, kind: 'global' }

/** The layout id of Sublime's set_layout arguments, or null for a count with no layout here. */
export function sublimeLayout(args: JsonObject): string | null {
  const count = (v: JsonValue | undefined) => (Array.isArray(v) ? v.length - 1 : 1)
  const c = count(args.cols)
  const r = count(args.rows)
  if (c === 2 && r === 2) return 'grid'
  if (r > 1) return r === 2 ? 'rows2' : r === 3 ? 'rows3' : null
  if (c > 1) return c <= 4 ? String(c) : null
  return '1'
}

export function mapSublimeCommand(name: string, args: JsonObject): Translation | null {
  if (Object.hasOwn(EDITOR, name)) return editor(EDITOR[name])
  if (Object.hasOwn(GLOBAL, name)) return global(GLOBAL[name])
  switch (name) {
    case 'show_overlay':
      if (args.overlay === 'command_palette') return global('navigate.findAction')
      if (args.overlay !== 'goto') return null
      if (args.text === '@') return editor('navigate.fileStructure')
      if (args.text === ':') return editor('navigate.gotoLine')
      return global('navigate.gotoFile')
    case 'toggle_comment':
      return editor(args.block === true ? 'editor.commentBlock' : 'editor.commentLine')
    case 'expand_selection':
      return typeof args.to === 'string' && ['brackets', 'tag', 'scope', 'indentation'].includes(args.to)
        ? editor('editor.extendSelection')
        : null
    case 'move_to':
      return args.to === 'brackets' ? editor('editor.matchingBrace') : null
    case 'fold_by_level': {
      const level = args.level
      return typeof level === 'number' && Number.isInteger(level) && level >= 1 && level <= 9 ? editor(`editor.foldLevel${level}`) : null
    }
    case 'show_panel':
      if (args.panel === 'find' || args.panel === 'incremental_find') return global('find.open')
      if (args.panel === 'replace') return global('find.openReplace')
      if (args.panel === 'find_in_files') return global('find.inFiles')
      return null
    case 'set_layout': {
      const layout = sublimeLayout(args)
      return layout === null ? null : global('view.layout', layout)
    }
    case 'run_macro_file': {
      const file = typeof args.file === 'string' ? args.file : ''
      if (file.includes('Delete Line')) return editor('editor.deleteLine')
      if (file.includes('Add Line Before')) return editor('editor.startNewLineBefore')
      if (file.includes('Add Line')) return editor('editor.startNewLine')
      return null
    }
    default:
      return null
  }
}

// ---------------------------------------------------------------------------------------------
// Keys and keymaps

export function convertSublimeKeys(keys: readonly JsonValue[]): string {
  return normalizeKeys(
    keys
      .map((k) => String(k).replace(/\bsuper\b/g, 'meta').replace(/keypad_/g, 'numpad_'))
      .join(' '),
  )
}

export interface ImportedBinding {
  keys: string
  command: string
  args?: JsonValue
  when?: string
}

export function convertSublimeKeymap(keymap: JsonValue): { bindings: ImportedBinding[]; unmatched: string[] } {
  const bindings: ImportedBinding[] = []
  const unmatched: string[] = []
  if (!Array.isArray(keymap)) return { bindings, unmatched }
  for (const entry of keymap) {
    if (!isPlainObject(entry) || !Array.isArray(entry.keys) || typeof entry.command !== 'string') continue
    const args = isPlainObject(entry.args) ? entry.args : {}
    const found = mapSublimeCommand(entry.command, args)
    if (!found) {
      if (!unmatched.includes(entry.command)) unmatched.push(entry.command)
      continue
    }
    const binding: ImportedBinding = { keys: convertSublimeKeys(entry.keys), command: found.command }
    if (found.args !== undefined) binding.args = found.args
    if (found.kind === 'editor') binding.when = 'editorFocus'
    bindings.push(binding)
  }
  return { bindings, unmatched }
}

const bindingLine = (b: ImportedBinding) => '  ' + JSON.stringify(b)

// The "]" that closes the file's top-level list, found by its tokens (a "]" in a comment or a
// string does not count), with the token before it; null when the text holds no such list.
function closingBracket(text: string): { close: number; before: { text: string; end: number } } | null {
  const tokens = jsoncTokens(text)
  const open = tokens.findIndex((t) => t.kind === 'punct' && (t.text === '[' || t.text === '{'))
  if (open < 0 || tokens[open].text !== '[') return null
  let depth = 0
  for (let i = open; i < tokens.length; i++) {
    const t = tokens[i]
    if (t.kind !== 'punct') continue
    if (t.text === '[' || t.text === '{') depth++
    else if (t.text === ']' || t.text === '}') {
      depth--
      if (depth === 0) return t.text === ']' ? { close: t.start, before: tokens[i - 1] } : null
    }
  }
  return null
}

/**
 * The text of keybindings.json with the bindings added at the end of its list, keeping its
 * comments and layout. A text with no list of its own becomes a new list; the result is read
 * back, and a text it cannot make a valid list of is refused with an error.
 */
export function appendBindings(text: string, bindings: readonly ImportedBinding[]): string {
  const lines = bindings.map(bindingLine).join(',\n')
  let out: string
  const found = text.trim() ? closingBracket(text) : null
  if (!found) {
    if (text.trim() && jsoncTokens(text).length) throw new Error('keybindings.json does not hold a list')
    out = `[\n${lines}\n]\n`
  } else {
    const { close, before } = found
    // The comma goes right after the last entry, ahead of any comment that follows it.
    const comma = before.text === '[' || before.text === ',' ? '' : ','
    const head = text.slice(0, before.end) + comma + text.slice(before.end, close).replace(/\s+$/, '')
    out = `${head}\n${lines}\n${text.slice(close)}`
  }
  const parsed = parseJsonc(out)
  if (!Array.isArray(parsed)) throw new Error('keybindings.json does not hold a list')
  return out
}

// ---------------------------------------------------------------------------------------------
// The whole import

export interface SublimeServices {
  preferences(): Promise<string | null>
  keymap(): Promise<string | null>
  readKeybindings(): Promise<string | null>
  writeKeybindings(text: string): Promise<unknown>
  saveSettings(values: JsonObject): Promise<void>
  setUserBindings(list: unknown[]): void
  report(title: string, text: string): Promise<unknown>
  translate(key: string, values?: Record<string, unknown>): string
  plural(count: number, one: string, other: string, values?: Record<string, unknown>): string
  errorText(failure: unknown): string
}

const MAX_NAMED = 20

async function textOrNothing(read: () => Promise<string | null>): Promise<string | null> {
  try {
    const text = await read()
    return typeof text === 'string' && text.trim() !== '' ? text : null
  } catch {
    return null
  }
}

async function importPreferences(s: SublimeServices): Promise<string> {
  const text = await textOrNothing(s.preferences)
  if (text === null) return s.translate('sublime.noSettings')
  try {
    const prefs = parseJsonc(text)
    if (!isPlainObject(prefs)) throw new Error('Preferences.sublime-settings does not hold an object')
    const mapped = mapSublimePreferences(prefs)
    const count = Object.keys(mapped).length
    if (count) await s.saveSettings(mapped)
    return s.plural(count, 'sublime.settings.one', 'sublime.settings.other')
  } catch (failure) {
    return s.translate('sublime.settingsError', { detail: s.errorText(failure) })
  }
}

async function importKeymap(s: SublimeServices): Promise<string[]> {
  const text = await textOrNothing(s.keymap)
  if (text === null) return [s.translate('sublime.noKeymap')]
  try {
    const { bindings, unmatched } = convertSublimeKeymap(parseJsonc(text))
    const current = await s.readKeybindings()
    let existing: JsonValue[] = []
    if (current !== null && current.trim()) {
      try {
        const parsed = parseJsonc(current)
        existing = Array.isArray(parsed) ? parsed : []
      } catch {
        existing = []
      }
    }
    const taken = existing
      .filter(isPlainObject)
      .map((e) => ({ command: e.command, keys: normalizeKeys(typeof e.keys === 'string' ? e.keys : '') }))
    const kept = bindings.filter((b) => !taken.some((e) => e.command === b.command && e.keys === b.keys))
    if (kept.length) {
      const next = appendBindings(current ?? '', kept)
      await s.writeKeybindings(next)
      const written = parseJsonc(next) as JsonValue[]
      s.setUserBindings(written.filter((e) => isPlainObject(e) && typeof e.command === 'string'))
    }
    const lines = [s.plural(kept.length, 'sublime.keys.one', 'sublime.keys.other')]
    if (unmatched.length) {
      const list = unmatched.slice(0, MAX_NAMED).join(', ') + (unmatched.length > MAX_NAMED ? '…' : '')
      lines.push(s.translate('sublime.unknown', { list }))
    }
    return lines
  } catch (failure) {
    return [s.translate('sublime.keymapError', { detail: s.errorText(failure) })]
  }
}

export async function runSublimeImport(s: SublimeServices): Promise<void> {
  const lines = [await importPreferences(s), ...(await importKeymap(s))]
  await s.report(s.translate('sublime.title'), lines.join('\n'))
}
