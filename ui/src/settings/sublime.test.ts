// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest'

import { parseJsonc, type JsonObject } from './jsonc'
import {
  appendBindings,
  convertSublimeKeymap,
  convertSublimeKeys,
  mapSublimeCommand,
  mapSublimePreferences,
  runSublimeImport,
  type SublimeServices,
} from './sublime'

describe('preferences', () => {
  it('copies and translates the known preferences, in their order, and leaves "auto" alone', () => {
    const mapped = mapSublimePreferences({
      word_wrap: 'auto',
      draw_white_space: ['all', 'selection'],
      font_size: 12,
      rulers: [[80, 'x'], 120, 'y'],
      default_line_ending: 'windows',
      hot_exit: 'disabled',
      save_on_focus_lost: true,
      font_options: ['no_liga'],
      trim_trailing_white_space_on_save: 'all',
      color_scheme: 'x',
    })
    expect(Object.entries(mapped)).toEqual([
      ['font_size', 12],
      ['rulers', [80, 120]],
      ['draw_white_space', 'all'],
      ['trim_trailing_white_space_on_save', true],
      ['default_line_ending', 'crlf'],
      ['hot_exit', false],
      ['auto_save', 'focus'],
      ['font_ligatures', false],
    ])
  })
})

describe('commands', () => {
  it.each([
    [{ cols: [0, 0.5, 1], rows: [0, 0.5, 1] }, 'grid'],
    [{ cols: [0, 0.33, 0.66, 1], rows: [0, 1] }, '3'],
    [{ cols: [0, 1], rows: [0, 0.33, 0.66, 1] }, 'rows3'],
    [{ cols: [0, 1], rows: [0, 0.5, 1] }, 'rows2'],
    [{ cols: [0, 1], rows: [0, 1] }, '1'],
    [{}, '1'],
    [{ cols: [0, 0.2, 0.4, 0.6, 0.8, 1], rows: [0, 1] }, null],
    [{ cols: [0, 1], rows: [0, 0.25, 0.5, 0.75, 1] }, null],
  ])('set_layout %j gives the layout %s', (args, layout) => {
    const found = mapSublimeCommand('set_layout', args as JsonObject)
    expect(found).toEqual(layout === null ? null : { command: 'view.layout', args: layout, kind: 'global' })
  })

  it.each([
    ['show_overlay', { overlay: 'goto', text: '#' }, 'navigate.gotoFile', 'global'],
    ['show_overlay', { overlay: 'goto', text: '@' }, 'navigate.fileStructure', 'editor'],
    ['toggle_comment', { block: true }, 'editor.commentBlock', 'editor'],
    ['fold_by_level', { level: 3 }, 'editor.foldLevel3', 'editor'],
    ['run_macro_file', { file: 'res://Packages/Default/Add Line Before.sublime-macro' }, 'editor.startNewLineBefore', 'editor'],
    ['save', {}, 'file.save', 'global'],
  ])('%s %j gives %s (%s)', (name, args, command, kind) => {
    expect(mapSublimeCommand(name, args as JsonObject)).toEqual({ command, kind })
  })

  it('translates key notation and reports each unmatched command once', () => {
    expect(convertSublimeKeys(['super+alt+keypad_enter'])).toBe('alt+meta+numpad_enter')
    expect(convertSublimeKeys(['ctrl+k', 'shift+ctrl+up'])).toBe('ctrl+k ctrl+shift+up')
    const { bindings, unmatched } = convertSublimeKeymap([
      { keys: ['ctrl+shift+d'], command: 'duplicate_line' },
      { keys: ['ctrl+1'], command: 'nope' },
      { keys: ['ctrl+2'], command: 'nope' },
      { keys: 'ctrl+3', command: 'save' },
    ])
    expect(bindings.map((b) => JSON.stringify(b))).toEqual(['{"keys":"ctrl+shift+d","command":"editor.duplicate","when":"editorFocus"}'])
    expect(unmatched).toEqual(['nope'])
  })
})

describe('appending to keybindings.json', () => {
  const b = { keys: 'ctrl+q', command: 'file.save' }

  it.each([
    ['', '[\n  {"keys":"ctrl+q","command":"file.save"}\n]\n'],
    ['// head\n[\n]\n', '// head\n[\n  {"keys":"ctrl+q","command":"file.save"}\n]\n'],
    // A "]" inside a comment after the list is not the list's end.
    ['[\n  { "keys": "a", "command": "x" } // old\n]\n// see [1]\n', '[\n  { "keys": "a", "command": "x" }, // old\n  {"keys":"ctrl+q","command":"file.save"}\n]\n// see [1]\n'],
    ['[\n  { "keys": "a", "command": "x" },\n]', '[\n  { "keys": "a", "command": "x" },\n  {"keys":"ctrl+q","command":"file.save"}\n]'],
  ])('appends to %j keeping its comments', (old, expected) => {
    const text = appendBindings(old, [b])
    expect(text).toBe(expected)
    expect(Array.isArray(parseJsonc(text))).toBe(true)
  })

  it('refuses a text it cannot make a list of', () => {
    expect(() => appendBindings('{ "keys": "a" }', [b])).toThrow()
    expect(() => appendBindings('[ { "keys": "a" ', [b])).toThrow()
  })
})

describe('the whole import', () => {
  function services(keybindings: string | null, keymap: string | null, prefs: string | null) {
    const state = { keybindings, saved: [] as JsonObject[], report: '', bindings: [] as unknown[] }
    const s: SublimeServices = {
      preferences: async () => prefs,
      keymap: async () => keymap,
      readKeybindings: async () => state.keybindings,
      writeKeybindings: async (text) => void (state.keybindings = text),
      saveSettings: async (values) => void state.saved.push(values),
      setUserBindings: (list) => void (state.bindings = list),
      report: async (_title, text) => void (state.report = text),
      translate: (key, values) => (values ? `${key} ${JSON.stringify(values)}` : key),
      plural: (count, one, other) => `${count === 1 ? one : other} ${count}`,
      errorText: (failure) => String(failure),
    }
    return { s, state }
  }

  it('creates the file with the imported list, then adds nothing the second time', async () => {
    const keymap = JSON.stringify([{ keys: ['ctrl+shift+d'], command: 'duplicate_line' }, ...Array.from({ length: 25 }, (_, i) => ({ keys: ['f1'], command: `u${i}` }))])
    const { s, state } = services(null, keymap, '{ "font_size": 12, "word_wrap": "auto" }')
    await runSublimeImport(s)
    expect(state.keybindings).toBe('[\n  {"keys":"ctrl+shift+d","command":"editor.duplicate","when":"editorFocus"}\n]\n')
    expect(state.saved).toEqual([{ font_size: 12 }])
    expect(state.bindings).toHaveLength(1)
    const lines = state.report.split('\n')
    expect(lines[0]).toBe('sublime.settings.one 1')
    expect(lines[1]).toBe('sublime.keys.one 1')
    expect(lines[2]).toContain('u19…')
    expect(lines[2]).not.toContain('u20')
    await runSublimeImport(s)
    expect(state.report.split('\n')[1]).toBe('sublime.keys.other 0')
  })

  it('reports a broken keymap and still imports the settings; no files give their own lines', async () => {
    const broken = services('[]', '[ {', '{ "tab_size": 2 }')
    await runSublimeImport(broken.s)
    expect(broken.state.report).toMatch(/^sublime\.settings\.one 1\nsublime\.keymapError/)
    expect(broken.state.keybindings).toBe('[]')
    const none = services(null, null, null)
    await runSublimeImport(none.s)
    expect(none.state.report).toBe('sublime.noSettings\nsublime.noKeymap')
  })
})
