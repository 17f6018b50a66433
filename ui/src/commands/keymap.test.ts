// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

const config = vi.hoisted(() => ({
  configRead: vi.fn(),
  configWrite: vi.fn(),
}))
vi.mock('../backend', () => ({ backend: config }))

import { currentDialog } from '../dialogs/queue'
import { toasts } from '../dialogs/toasts'
import { macBindings, pcBindings } from './defaultKeymaps'
import {
  baseBindings,
  effectiveBindings,
  eventKeys,
  formatKeys,
  installKeyDispatch,
  keysForCommand,
  loadKeybindings,
  normalizeKeys,
  pendingChord,
  setBindingFilter,
  setContextEvaluator,
  setDispatchSuspended,
  setProfileBindings,
  setUserBindings,
  useDefaultBindings,
  wantsTerminalFocus,
  whenHolds,
  type Binding,
} from './keymap'
import { registerCommands } from './registry'

// Every command the default keymap names, recording what ran.
const ran: { id: string; arg: unknown }[] = []
const disabled = new Set<string>()
registerCommands(
  [...new Set([...pcBindings, ...macBindings].map((b) => b.command)), 'test.user', 'test.other'].map((id) => ({
    id,
    title: () => id,
    enabled: () => !disabled.has(id),
    run: (arg?: unknown) => void ran.push({ id, arg }),
  })),
)

let context: Record<string, boolean> = {}
let uninstall: () => void = () => {}

beforeEach(() => {
  ran.length = 0
  disabled.clear()
  context = {}
  useDefaultBindings(pcBindings)
  setProfileBindings([])
  setUserBindings([])
  setContextEvaluator((name) => context[name] === true)
  setBindingFilter(() => true)
  setDispatchSuspended(() => false)
  uninstall = installKeyDispatch(window)
  window.dispatchEvent(new Event('blur'))
  toasts.splice(0)
})

afterEach(() => {
  uninstall()
  vi.useRealTimers()
})

type Press = Partial<Pick<KeyboardEvent, 'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey' | 'repeat' | 'isComposing'>> & {
  code?: string
  altGraph?: boolean
}

function down(key: string, { altGraph = false, ...options }: Press = {}): KeyboardEvent {
  const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...options })
  // The test DOM reports Alt as AltGraph; a browser tells them apart.
  event.getModifierState = (name: string) => (name === 'AltGraph' ? altGraph : false)
  window.dispatchEvent(event)
  return event
}
function up(key: string, options: Press = {}): void {
  window.dispatchEvent(new KeyboardEvent('keyup', { key, bubbles: true, cancelable: true, ...options }))
}
function tap(modifier: 'Shift' | 'Control', options: Press = {}): void {
  const flag = modifier === 'Shift' ? { shiftKey: true } : { ctrlKey: true }
  down(modifier, { ...flag, ...options })
  up(modifier, options)
}
const ids = () => ran.map((r) => r.id)

describe('key notation', () => {
  it.each([
    ['Shift+Ctrl+K', 'ctrl+shift+k'],
    ['  shift+ctrl+k   Ctrl+S ', 'ctrl+shift+k ctrl+s'],
    ['meta+alt+shift+ctrl+f12', 'ctrl+alt+shift+meta+f12'],
    ['shift shift', 'shift shift'],
    ['ctrl ctrl+UP', 'ctrl ctrl+up'],
  ])('normalises %j to %j', (text, normal) => {
    expect(normalizeKeys(text)).toBe(normal)
    expect(normalizeKeys(normal)).toBe(normal)
  })

  it.each([
    [{ key: '?', code: 'Slash', ctrlKey: true, shiftKey: true }, ['ctrl+shift+/']],
    [{ key: '/', code: 'NumpadDivide', ctrlKey: true }, ['ctrl+/', 'ctrl+numpad_divide']],
    [{ key: 'q', code: 'KeyA' }, ['q', 'a']],
    [{ key: 'K', code: 'KeyK', ctrlKey: true, shiftKey: true }, ['ctrl+shift+k']],
    [{ key: '^', code: 'Digit6', shiftKey: true }, ['shift+^', 'shift+6']],
    [{ key: '~', code: 'Backquote', shiftKey: true }, ['shift+`']],
    [{ key: 'ArrowUp', code: 'ArrowUp', altKey: true, shiftKey: true }, ['alt+shift+up']],
    [{ key: 'F12', code: 'F12', ctrlKey: true }, ['ctrl+f12']],
    [{ key: ' ', code: 'Space', ctrlKey: true }, ['ctrl+space']],
    [{ key: '7', code: 'Numpad7' }, ['7', 'numpad7']],
    [{ key: 'Enter', code: 'NumpadEnter' }, ['enter']],
    [{ key: 'MediaPlayPause', code: 'MediaPlayPause' }, []],
  ])('reads %j as %j', (event, texts) => {
    expect(eventKeys(event)).toEqual(texts)
  })

  it.each([
    ['ctrl+k ctrl+s', false, 'Ctrl+K, Ctrl+S'],
    ['ctrl+shift+up', false, 'Ctrl+Shift+↑'],
    ['alt+space', false, 'Alt+Espaço'],
    ['meta+numpad_subtract', false, 'Win+NumPad −'],
    ['shift+f6', false, 'Shift+F6'],
    ['ctrl+shift+\'', false, "Ctrl+Shift+'"],
    ['meta+shift+z', true, '⇧⌘Z'],
    ['meta+k meta+s', true, '⌘K ⌘S'],
    ['shift shift', false, 'Shift, Shift'],
  ])('shows %j (apple %s) as %j', (keys, apple, shown) => {
    expect(formatKeys(keys, apple)).toBe(shown)
  })
})

describe('when expressions', () => {
  const ctx = (names: string[]) => (name: string) => names.includes(name)
  it.each([
    ['', [], true],
    ['   ', [], true],
    ['editorFocus', ['editorFocus'], true],
    ['editorFocus', [], false],
    ['!terminalFocus', [], true],
    ['toolWindowFocus && !textInputFocus', ['toolWindowFocus'], true],
    ['toolWindowFocus && !textInputFocus', ['toolWindowFocus', 'textInputFocus'], false],
    ['editorFocus || findFocus', ['findFocus'], true],
    ['editorFocus && (multiCursor || hasSelection || findVisible)', ['editorFocus', 'findVisible'], true],
    ['editorFocus && (multiCursor || hasSelection || findVisible)', ['findVisible'], false],
    ['a || b && c', ['a'], true],
    ['(a || b) && c', ['a'], false],
    ['!!a', ['a'], true],
    ['a &&', ['a'], false],
    ['a & b', ['a'], true],
    ['unknownName', [], false],
    ['config.some_flag', ['config.some_flag'], true],
  ])('%j with %j is %s', (text, names, value) => {
    expect(whenHolds(text, ctx(names))).toBe(value)
  })

  it.each([
    ['terminalFocus', true],
    ['!terminalFocus', false],
    ['editorFocus || terminalFocus', true],
    ['! terminalFocus', false],
    [undefined, false],
  ])('%j asks for the terminal: %s', (when, wanted) => {
    expect(wantsTerminalFocus(when)).toBe(wanted)
  })
})

describe('effective list', () => {
  it('equals the default set before and with an empty user list', () => {
    expect(effectiveBindings().map((b) => b.keys)).toEqual(pcBindings.map((b) => normalizeKeys(b.keys)))
    setUserBindings([])
    expect(effectiveBindings()).toHaveLength(pcBindings.length)
  })

  it('applies removals by keys or by command only, never to user additions', () => {
    setUserBindings([
      { keys: 'Ctrl+D', command: '-editor.duplicate' },
      { command: '-editor.redo' },
      { keys: 'ctrl+alt+r', command: 'editor.redo' },
      { keys: 'ctrl+f', command: '-find.open', when: 'whatever' },
      { command: 'test.user' },
    ])
    const list = effectiveBindings()
    expect(list.filter((b) => b.command === 'editor.duplicate')).toEqual([])
    expect(list.filter((b) => b.command === 'editor.redo').map((b) => b.keys)).toEqual(['ctrl+alt+r'])
    expect(list.some((b) => b.command === 'find.open')).toBe(false)
    expect(list.some((b) => b.command === 'test.user')).toBe(false)
    expect(list.at(-1)).toEqual({ keys: 'ctrl+alt+r', command: 'editor.redo' })
  })

  it('lets a profile entry replace every default binding of its keys', () => {
    setProfileBindings([{ keys: 'Shift+Ctrl+C', command: 'test.other' }, { keys: 3, command: 'x' }, { command: 'y' }])
    const onKeys = effectiveBindings().filter((b) => b.keys === 'ctrl+shift+c')
    expect(onKeys).toEqual([{ keys: 'ctrl+shift+c', command: 'test.other' }])
    expect(baseBindings().at(-1)).toEqual({ keys: 'ctrl+shift+c', command: 'test.other', origin: 'profile' })
    expect(baseBindings()[0].origin).toBe('default')
  })

  it('shows the first binding of a command, whatever the user adds later', () => {
    expect(keysForCommand('editor.redo')).toBe('Ctrl+Shift+Z')
    setUserBindings([{ keys: 'ctrl+alt+r', command: 'editor.redo' }])
    expect(keysForCommand('editor.redo')).toBe('Ctrl+Shift+Z')
    expect(keysForCommand('test.other')).toBeUndefined()
  })

  it('uses the Command-key set on Apple systems', () => {
    useDefaultBindings(macBindings)
    expect(effectiveBindings().find((b) => b.command === 'file.save')?.keys).toBe('meta+s')
    expect(effectiveBindings()).toHaveLength(macBindings.length)
  })
})

describe('key dispatch', () => {
  it('runs single strokes by their when, later bindings first, and consumes only what ran', () => {
    const save = down('s', { code: 'KeyS', ctrlKey: true })
    expect(save.defaultPrevented).toBe(true)
    const dup = down('d', { code: 'KeyD', ctrlKey: true })
    expect(dup.defaultPrevented).toBe(false)
    context = { editorFocus: true }
    down('d', { code: 'KeyD', ctrlKey: true })
    // Ctrl+Shift+C: the later terminal binding only in the terminal, the path copy elsewhere.
    down('C', { code: 'KeyC', ctrlKey: true, shiftKey: true })
    context = { terminalFocus: true }
    down('C', { code: 'KeyC', ctrlKey: true, shiftKey: true })
    // A later binding that cannot run is passed over for an earlier one of the same keys.
    disabled.add('terminal.copy')
    down('C', { code: 'KeyC', ctrlKey: true, shiftKey: true })
    context = {}
    down('1', { code: 'Digit1', altKey: true, shiftKey: true })
    expect(ran).toEqual([
      { id: 'file.save', arg: undefined },
      { id: 'editor.duplicate', arg: undefined },
      { id: 'file.copyPath', arg: undefined },
      { id: 'terminal.copy', arg: undefined },
      { id: 'file.copyPath', arg: undefined },
      { id: 'view.layout', arg: '1' },
    ])
  })

  it('matches a shifted symbol by its unshifted key', () => {
    context = { editorFocus: true }
    down('?', { code: 'Slash', ctrlKey: true, shiftKey: true })
    down('/', { code: 'NumpadDivide', ctrlKey: true })
    expect(ids()).toEqual(['editor.commentBlock', 'editor.commentLine'])
  })

  it('runs a chord within two seconds, clears it after, and consumes the second key always', () => {
    vi.useFakeTimers()
    context = { editorFocus: true }
    const first = down('k', { code: 'KeyK', ctrlKey: true })
    expect(first.defaultPrevented).toBe(true)
    expect(pendingChord.value).toBe('Ctrl+K')
    down('Control', { ctrlKey: true })
    expect(pendingChord.value).toBe('Ctrl+K')
    down('1', { code: 'Digit1', ctrlKey: true })
    expect(pendingChord.value).toBeNull()
    expect(ids()).toEqual(['editor.foldLevel1'])

    down('k', { code: 'KeyK', ctrlKey: true })
    vi.advanceTimersByTime(2001)
    expect(pendingChord.value).toBeNull()
    down('1', { code: 'Digit1', ctrlKey: true })
    expect(ids()).toEqual(['editor.foldLevel1'])

    down('k', { code: 'KeyK', ctrlKey: true })
    const unbound = down('x', { code: 'KeyX', ctrlKey: true })
    expect(unbound.defaultPrevented).toBe(true)
    expect(ids()).toEqual(['editor.foldLevel1'])

    down('k', { code: 'KeyK', ctrlKey: true })
    window.dispatchEvent(new Event('blur'))
    expect(pendingChord.value).toBeNull()
  })

  it('runs a chord whose command needs no context, and a user chord', () => {
    setUserBindings([{ keys: 'ctrl+k ctrl+u', command: 'test.user', args: { n: 2 } }])
    down('k', { code: 'KeyK', ctrlKey: true })
    down('s', { code: 'KeyS', ctrlKey: true })
    down('k', { code: 'KeyK', ctrlKey: true })
    down('u', { code: 'KeyU', ctrlKey: true })
    expect(ran).toEqual([
      { id: 'app.keybindings', arg: undefined },
      { id: 'test.user', arg: { n: 2 } },
    ])
  })

  it('opens search everywhere on a quick double Shift only', () => {
    vi.useFakeTimers()
    tap('Shift')
    vi.advanceTimersByTime(200)
    tap('Shift')
    expect(ids()).toEqual(['navigate.searchEverywhere'])

    const pause = () => vi.advanceTimersByTime(500)
    pause()
    tap('Shift')
    vi.advanceTimersByTime(450)
    tap('Shift')
    pause()
    // Shift, A, Shift
    tap('Shift')
    down('A', { code: 'KeyA' })
    up('A')
    tap('Shift')
    pause()
    // Held down: the auto-repeats are not presses.
    down('Shift', { shiftKey: true })
    down('Shift', { shiftKey: true, repeat: true })
    down('Shift', { shiftKey: true, repeat: true })
    up('Shift')
    pause()
    tap('Shift')
    tap('Shift', { ctrlKey: true })
    expect(ids()).toEqual(['navigate.searchEverywhere'])
  })

  // Each row: the events one after the other within the double-tap time, and whether search
  // everywhere opens. "+" presses, "-" releases; the keys as WebKitGTK and Chromium send them.
  type Step = [string, string, Press?]
  const SHIFT: Step[] = [['+', 'Shift', { shiftKey: true }], ['-', 'Shift', { shiftKey: true }]]
  const shiftWith = (key: string, code: string, extra: Press = {}): Step[] => [
    ['+', 'Shift', { shiftKey: true }],
    ['+', key, { code, shiftKey: true, ...extra }],
    ['-', key, { code, shiftKey: true, ...extra }],
    ['-', 'Shift', { shiftKey: true }],
  ]
  const TAB = shiftWith('Unidentified', 'Tab')
  const RELEASE_ONLY: Step[] = [['+', 'Shift', { shiftKey: true }], ['-', 'Unidentified', { code: 'Tab', shiftKey: true }], ['-', 'Shift', { shiftKey: true }]]
  const COMPOSED = shiftWith('Process', 'KeyA', { isComposing: true })
  const DEAD = shiftWith('Dead', 'Quote')
  it.each<[string, boolean, Step[]]>([
    ['two taps of Shift', true, [...SHIFT, ...SHIFT]],
    // WebKitGTK: Shift+Tab is ISO_Left_Tab, which the engine names "Unidentified".
    ['Shift+Tab twice, as WebKitGTK sends it', false, [...TAB, ...TAB]],
    ['Shift+Tab twice, as Chromium sends it', false, [...shiftWith('Tab', 'Tab'), ...shiftWith('Tab', 'Tab')]],
    ['Shift+Tab then a tap', false, [...TAB, ...SHIFT]],
    ['a tap then Shift+Tab', false, [...SHIFT, ...TAB]],
    // A press the engine kept for itself: only its release reached the page.
    ['Shift with only the release of Tab, twice', false, [...RELEASE_ONLY, ...RELEASE_ONLY]],
    ['Shift with a key an input method took, twice', false, [...COMPOSED, ...COMPOSED]],
    ['Shift with a dead key, twice', false, [...DEAD, ...DEAD]],
  ])('%s: search everywhere opens: %s', (_name, opens, steps) => {
    vi.useFakeTimers()
    for (const [kind, key, options] of steps) {
      if (kind === '+') down(key, options)
      else up(key, options)
      vi.advanceTimersByTime(40)
    }
    expect(ids()).toEqual(opens ? ['navigate.searchEverywhere'] : [])
  })

  it('runs a binding of a key WebKitGTK cannot name by the key\'s place', () => {
    context = { editorFocus: true }
    down('Control', { ctrlKey: true })
    down('Shift', { ctrlKey: true, shiftKey: true })
    down('Unidentified', { code: 'Tab', ctrlKey: true, shiftKey: true })
    down('Unidentified', { ctrlKey: true })
    expect(ids()).toEqual(['tabs.switcherBack'])
  })

  it('clones carets on a double Control held with an arrow', () => {
    context = { editorFocus: true }
    tap('Control')
    down('Control', { ctrlKey: true })
    down('ArrowUp', { code: 'ArrowUp', ctrlKey: true })
    down('ArrowDown', { code: 'ArrowDown', ctrlKey: true })
    up('Control')
    down('Control', { ctrlKey: true })
    down('ArrowUp', { code: 'ArrowUp', ctrlKey: true })
    expect(ids()).toEqual(['editor.cloneCaretAbove', 'editor.cloneCaretBelow'])
  })

  it('lets the terminal filter hold keys back, except global bindings', () => {
    const passthrough = new Set<string>()
    setBindingFilter((b: Binding) => !context.terminalFocus || wantsTerminalFocus(b.when) || passthrough.has(b.command))
    context = { terminalFocus: true }
    expect(down('t', { code: 'KeyT', ctrlKey: true }).defaultPrevented).toBe(false)
    passthrough.add('git.pull')
    down('t', { code: 'KeyT', ctrlKey: true })
    down('s', { code: 'KeyS', ctrlKey: true })
    passthrough.add('file.save')
    down('s', { code: 'KeyS', ctrlKey: true })
    down('z', { code: 'KeyZ', altKey: true })
    down('T', { code: 'KeyT', ctrlKey: true, shiftKey: true })
    expect(ids()).toEqual(['file.save', 'view.toggleWordWrap', 'terminal.new'])
  })

  it('ignores keys while suspended, composing, with AltGr, and dead keys', () => {
    setDispatchSuspended(() => true)
    down('s', { code: 'KeyS', ctrlKey: true })
    setDispatchSuspended(() => false)
    currentDialog.value = { title: 'q', actions: [], answer: () => {} }
    down('s', { code: 'KeyS', ctrlKey: true })
    currentDialog.value = null
    down('s', { code: 'KeyS', ctrlKey: true, isComposing: true })
    down('/', { code: 'KeyQ', ctrlKey: true, altKey: true, altGraph: true })
    down('Dead', { code: 'Quote' })
    expect(ids()).toEqual([])
    down('s', { code: 'KeyS', ctrlKey: true })
    expect(ids()).toEqual(['file.save'])
  })
})

describe('keybindings.json', () => {
  beforeEach(() => {
    config.configRead.mockReset()
    config.configWrite.mockReset()
  })

  it('creates the file with its header when missing and keeps the defaults', async () => {
    config.configRead.mockResolvedValue({ path: '/x/keybindings.json', text: null })
    config.configWrite.mockResolvedValue(null)
    await loadKeybindings()
    expect(config.configWrite).toHaveBeenCalledTimes(1)
    const [name, text] = config.configWrite.mock.calls[0]
    expect(name).toBe('keybindings.json')
    expect(text).toMatch(/^\/\/ .+\n\[\n\]\n$/)
    expect(effectiveBindings()).toHaveLength(pcBindings.length)
  })

  it('puts a user binding in force over the default of the same keys', async () => {
    const text = `// mine\n[\n  { "keys": "ctrl+s", "command": "test.user" }, // comment\n  { "command": "-editor.redo" },\n  { "keys": "x" },\n  42,\n]\n`
    await loadKeybindings(Promise.resolve({ path: '', text }))
    down('s', { code: 'KeyS', ctrlKey: true })
    expect(ids()).toEqual(['test.user'])
    expect(effectiveBindings().some((b) => b.command === 'editor.redo')).toBe(false)
  })

  it.each([
    ['[ { "keys": "ctrl+s", ', 'error'],
    ['[ { "keys": ["ctrl+s"], "command": "test.user" } ]', 'error'],
    ['{ "keys": "ctrl+s", "command": "test.user" }', 'empty'],
  ])('handles %j: %s', async (text, outcome) => {
    setUserBindings([{ keys: 'ctrl+q', command: 'test.other' }])
    await loadKeybindings(Promise.resolve({ path: '', text }))
    if (outcome === 'error') {
      expect(toasts.map((t) => [t.kind, t.timeout])).toEqual([['error', 10000]])
      expect(effectiveBindings().at(-1)?.command).toBe('test.other')
    } else {
      expect(toasts).toEqual([])
      expect(effectiveBindings()).toHaveLength(pcBindings.length)
    }
  })

  it('reports a read failure and keeps the bindings', async () => {
    setUserBindings([{ keys: 'ctrl+q', command: 'test.other' }])
    await loadKeybindings(Promise.reject({ rudi: 'io', message: 'read failed', detail: 'disk gone' }))
    expect(toasts[0].text).toContain('disk gone')
    expect(effectiveBindings().at(-1)?.command).toBe('test.other')
  })
})
