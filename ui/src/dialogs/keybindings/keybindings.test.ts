// @vitest-environment happy-dom
import { mount } from '@vue/test-utils'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'

const file = vi.hoisted(() => ({ text: null as string | null, writes: [] as string[] }))
vi.mock('../../backend', () => ({
  backend: {
    configRead: async () => ({ path: '/cfg/keybindings.json', text: file.text }),
    configWrite: async (_name: string, text: string) => {
      file.writes.push(text)
      file.text = text
    },
  },
}))
vi.mock('../../workbench/model', () => ({ openPath: async () => undefined }))

import { pcBindings } from '../../commands/defaultKeymaps'
import {
  baseBindings,
  effectiveBindings,
  formatKeys,
  setUserBindings,
  useDefaultBindings,
  userBindings,
  type UserBinding,
} from '../../commands/keymap'
import { registerCommands } from '../../commands/registry'
import { eventually } from '../../testing'
import { toasts } from '../toasts'
import KeybindingsDialog from './KeybindingsDialog.vue'
import { writeUserList } from './file'
import {
  buildRows,
  conflictsOf,
  contextsOverlap,
  filterRows,
  keybindingsText,
  removeBinding,
  resetRow,
  saveRecording,
  type CommandInfo,
} from './model'
import { keybindingsOpen } from './state'

const t = (key: string, values?: Record<string, unknown>) => (values ? `${key} ${JSON.stringify(values)}` : key)
const info = (id: string): CommandInfo => ({ id, title: () => id, category: () => 'Cat' })
const lists = () => ({ base: baseBindings(), effective: effectiveBindings(), user: userBindings() })
const rowsFor = (ids: string[]) => buildRows(ids.map(info), lists(), t)
const row = (ids: string[], command: string, args?: unknown) =>
  rowsFor(ids).find((r) => r.command === command && JSON.stringify(r.args ?? null) === JSON.stringify(args ?? null))!

const HEADER = 'Your shortcuts'

beforeEach(() => {
  useDefaultBindings(pcBindings)
  setUserBindings([])
  file.text = null
  file.writes = []
  toasts.splice(0)
})

describe('rows', () => {
  it('gives view.layout one row without arguments and one per layout argument, each with its key', () => {
    const layout = rowsFor(['view.layout']).filter((r) => r.command === 'view.layout')
    expect(layout).toHaveLength(8)
    expect(layout.filter((r) => r.args === undefined)[0].keys).toEqual([])
    const withArgs = layout.filter((r) => r.args !== undefined)
    expect(withArgs.map((r) => r.keys.length)).toEqual([1, 1, 1, 1, 1, 1, 1])
    expect(withArgs.find((r) => r.args === 'grid')!.title).toBe('view.layout (grid)')
  })

  it('marks the rows the user touched and tells the source of each binding', () => {
    setUserBindings([{ keys: 'ctrl+alt+q', command: 'file.save' }, { command: '-file.new' }])
    const ids = ['file.save', 'file.new', 'file.open']
    expect(row(ids, 'file.save').changed).toBe(true)
    expect(row(ids, 'file.save').keys.find((b) => b.keys === 'ctrl+alt+q')!.origin).toBe('user')
    expect(row(ids, 'file.save').keys.find((b) => b.keys === 'ctrl+s')!.origin).toBe('default')
    expect(row(ids, 'file.new').changed).toBe(true)
    expect(row(ids, 'file.new').keys).toEqual([])
    expect(row(ids, 'file.open').changed).toBe(false)
  })
})

describe('conflicts', () => {
  it.each([
    ['editorFocus', 'terminalFocus', false],
    ['editorFocus || findFocus', 'terminalFocus', true],
    [undefined, 'terminalFocus', true],
    ['!editorFocus', 'editorFocus', true],
    ['editorFocus && hasSelection', 'findFocus', false],
    ['editorFocus && hasSelection', 'toolWindowFocus && !textInputFocus', false],
    ['terminalFocus', 'toolWindowFocus', true],
  ])('contexts %s and %s apply together: %s', (a, b, together) => {
    expect(contextsOverlap(a, b)).toBe(together)
  })

  it('leaves a later binding with a context over one without, but not the other way round, and finds a chord against its first stroke as a prefix', () => {
    // The defaults: the terminal's Ctrl+Shift+F and the compare tab's Ctrl+Alt+← over the general ones.
    const fif = conflictsOf(effectiveBindings(), 'ctrl+shift+f', undefined, 'find.inFiles', undefined, 0)
    expect(fif).toEqual([])
    expect(conflictsOf(effectiveBindings(), 'ctrl+alt+left', 'compareTab', 'compare.copyToLeft', undefined)).toEqual([])
    // Recorded now (so last): a general binding over the terminal's would keep it from running.
    const general = conflictsOf(effectiveBindings(), 'ctrl+shift+f', undefined, 'test.other', undefined)
    expect(general.map((c) => [c.binding.command, c.prefix])).toEqual(expect.arrayContaining([['find.inFiles', false], ['terminal.find', false]]))
    // Recorded for the terminal: the terminal's own binding is in the way, the general one is not.
    const inTerminal = conflictsOf(effectiveBindings(), 'ctrl+shift+t', 'terminalFocus', 'test.other', undefined)
    expect(inTerminal.map((c) => c.binding.command)).toEqual(['terminal.new'])
    setUserBindings([{ keys: 'ctrl+k', command: 'test.k' }])
    const chord = conflictsOf(effectiveBindings(), 'ctrl+k ctrl+s', undefined, 'file.save', undefined)
    expect(chord.find((c) => c.binding.command === 'test.k')?.prefix).toBe(true)
    expect(chord.find((c) => c.binding.command === 'app.keybindings')?.prefix).toBe(false)
  })

  it('keeps the rows in conflict under the Conflicts filter, and none of the defaults', () => {
    const ids = ['find.inFiles', 'terminal.find', 'file.open', 'tabs.reopenClosed', 'terminal.new', 'navigate.back', 'compare.copyToLeft', 'test.user']
    const show = { show: 'conflicts', strokes: null, text: '' } as const
    expect(filterRows(rowsFor(ids), show, effectiveBindings(), formatKeys).map((r) => r.command)).toEqual([])
    setUserBindings([{ keys: 'ctrl+shift+t', command: 'test.user' }])
    const commands = filterRows(rowsFor(ids), show, effectiveBindings(), formatKeys).map((r) => r.command)
    expect(commands).toEqual(expect.arrayContaining(['tabs.reopenClosed', 'terminal.new', 'test.user']))
    expect(commands).not.toContain('file.open')
    expect(commands).not.toContain('find.inFiles')
  })
})

describe('search', () => {
  it('finds bindings of Space by their display text without the cedilla, and by pressed keys', () => {
    setUserBindings([{ keys: 'ctrl+space', command: 'test.space' }, { keys: 'ctrl+k ctrl+u', command: 'test.chord' }])
    const rows = rowsFor(['test.space', 'test.chord', 'file.open'])
    const byText = filterRows(rows, { show: 'all', strokes: null, text: 'ESPACO' }, effectiveBindings(), (k) => formatKeys(k, false))
    expect(byText.map((r) => r.command)).toContain('test.space')
    const byKeys = filterRows(rows, { show: 'all', strokes: [['ctrl+k']], text: '' }, effectiveBindings(), formatKeys)
    expect(byKeys.map((r) => r.command)).toContain('test.chord')
    expect(byKeys.map((r) => r.command)).not.toContain('file.open')
  })
})

describe('changes to the user list', () => {
  it('removes a default with one "-" entry, and resetting the row brings the default back', () => {
    const removed = removeBinding(userBindings(), baseBindings(), 'file.save', undefined, 'Ctrl+S')!
    expect(removed).toEqual([{ keys: 'ctrl+s', command: '-file.save' }])
    expect(removeBinding(removed, baseBindings(), 'file.save', undefined, 'ctrl+s')).toBeNull()
    expect(resetRow(removed, 'file.save', undefined)).toEqual([])
  })

  it('recording a removed default again drops the removal instead of adding a copy', () => {
    setUserBindings([{ keys: 'ctrl+s', command: '-file.save' }])
    const r = row(['file.save'], 'file.save')
    const next = saveRecording(userBindings(), baseBindings(), { row: r, replaced: null, keys: 'ctrl+s', when: undefined, replaceConflicts: [] })
    expect(next).toEqual([])
  })

  it('Replace removes the conflicting bindings; Keep both leaves them', () => {
    const r = row(['file.open'], 'file.open')
    const conflicts = conflictsOf(effectiveBindings(), 'ctrl+s', undefined, 'file.open', undefined)
    const replaced = saveRecording([], baseBindings(), { row: r, replaced: null, keys: 'ctrl+s', when: undefined, replaceConflicts: conflicts })
    expect(replaced).toContainEqual({ keys: 'ctrl+s', command: '-file.save' })
    expect(replaced.at(-1)).toEqual({ keys: 'ctrl+s', command: 'file.open' })
    const both = saveRecording([], baseBindings(), { row: r, replaced: null, keys: 'ctrl+s', when: undefined, replaceConflicts: [] })
    expect(both).toEqual([{ keys: 'ctrl+s', command: 'file.open' }])
  })
})

describe('keybindings.json text', () => {
  it('keeps the comment head and the members it does not know, one entry per line', () => {
    const old = '// mine\n// [not the list]\n\n[\n  { "keys": "ctrl+q", "command": "x", "global": true } // gone\n]\n'
    const list: UserBinding[] = [
      { keys: 'ctrl+q', command: 'x', global: true },
      { keys: 'ctrl+w', command: 'view.layout', args: 'grid', when: 'editorFocus' },
    ]
    expect(keybindingsText(old, list, HEADER)).toBe(
      '// mine\n// [not the list]\n[\n' +
        '  { "keys": "ctrl+q", "command": "x", "global": true },\n' +
        '  { "keys": "ctrl+w", "command": "view.layout", "args": "grid", "when": "editorFocus" }\n' +
        ']\n',
    )
  })

  it('writes only the head and an empty list after the last entry goes; a head that is not comments is replaced', () => {
    expect(keybindingsText('// mine\n[\n  { "keys": "a", "command": "b" }\n]\n', [], HEADER)).toBe('// mine\n[\n]\n')
    expect(keybindingsText('x [\n]', [], HEADER)).toBe(`// ${HEADER}\n[\n]\n`)
  })

  it.each([
    ['does not parse', '// mine\n[ { "keys": "ctrl+q", "command": "x" ', /keybindings\.json/],
    ['holds keys that are not text', '[ { "keys": "ctrl+q", "command": "x" }, { "keys": ["ctrl+a"], "command": "y" } ]', /"keys"/],
    ['holds an entry without a command', '[ { "keys": "ctrl+q", "command": "x" }, { "keys": "ctrl+b" } ]', /entry 2/],
  ])('never rewrites a file that %s (a rewrite would lose entries), and says why', async (_what, text, why) => {
    file.text = text
    expect(await writeUserList([])).toBe(false)
    expect(file.writes).toEqual([])
    expect(toasts.at(-1)?.kind).toBe('error')
    expect(toasts.at(-1)?.text).toMatch(why)
  })
})

describe('the recorder', () => {
  registerCommands(['file.save', 'test.k', 'app.keybindings'].map((id) => ({ id, title: () => id, run: () => undefined })))

  const press = (key: string, init: KeyboardEventInit = {}) =>
    window.dispatchEvent(new KeyboardEvent('keydown', { key, code: key.length === 1 ? `Key${key.toUpperCase()}` : key, bubbles: true, ...init }))

  it('shows the prefix conflict of a chord, waits for Replace or Keep both, and writes the file', async () => {
    setUserBindings([{ keys: 'ctrl+k', command: 'test.k' }])
    file.text = '// head\n[\n  { "keys": "ctrl+k", "command": "test.k" }\n]\n'
    keybindingsOpen.value = true
    const w = mount(KeybindingsDialog, { attachTo: document.body })
    await nextTick()
    const saveRow = w.findAll('[data-test="kb-row"]').find((r) => r.attributes('data-command') === 'file.save')!
    await saveRow.find('[data-test="kb-add"]').trigger('click')
    press('k', { ctrlKey: true })
    press('s', { ctrlKey: true })
    await nextTick()
    const recorder = w.find('[data-test="kb-recorder"]')
    expect(recorder.find('[data-test="kb-recorded"]').text()).toBe('Ctrl+K, Ctrl+S')
    expect(recorder.text()).toContain('test.k')
    press('Enter')
    await new Promise((resolve) => setTimeout(resolve))
    expect(file.writes).toEqual([])
    const keepBoth = recorder.findAll('button').find((b) => b.text() === 'Keep both' || b.text() === 'Manter os dois')!
    await keepBoth.trigger('click')
    await eventually(() => expect(file.writes).toHaveLength(1))
    expect(file.writes.at(-1)).toBe(
      '// head\n[\n  { "keys": "ctrl+k", "command": "test.k" },\n  { "keys": "ctrl+k ctrl+s", "command": "file.save" }\n]\n',
    )
    expect(effectiveBindings().some((b) => b.keys === 'ctrl+k ctrl+s' && b.command === 'file.save')).toBe(true)
    w.unmount()
    keybindingsOpen.value = false
  }, 20_000)

  it('records Enter pressed first and Shift+Escape as keys; Escape alone cancels', async () => {
    keybindingsOpen.value = true
    const w = mount(KeybindingsDialog, { attachTo: document.body })
    await nextTick()
    const saveRow = w.findAll('[data-test="kb-row"]').find((r) => r.attributes('data-command') === 'file.save')!
    await saveRow.find('[data-test="kb-add"]').trigger('click')
    press('Enter')
    press('Escape', { shiftKey: true })
    await nextTick()
    expect(w.find('[data-test="kb-recorded"]').text()).toBe('Enter, Shift+Esc')
    press('Escape')
    await nextTick()
    expect(w.find('[data-test="kb-recorder"]').exists()).toBe(false)
    expect(keybindingsOpen.value).toBe(true)
    w.unmount()
    keybindingsOpen.value = false
  }, 20_000)
})
