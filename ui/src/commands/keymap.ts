// Keys to commands: the built-in keymap, an optional package profile and the user's differences
// (keybindings.json) merged into one effective list, and the window's one key dispatcher that
// runs the binding a key press selects before any element sees the key.
import { ref } from 'vue'

import { backend } from '../backend'
import { currentDialog } from '../dialogs/queue'
import { showToast } from '../dialogs/toasts'
import { errorText, translate } from '../i18n'
import { parseJsonc } from '../settings/jsonc'
import { macBindings, pcBindings } from './defaultKeymaps'
import { canRunCommand, runCommand } from './registry'

export interface Binding {
  keys: string
  command: string
  args?: unknown
  when?: string
  global?: boolean
}

export interface BaseBinding extends Binding {
  origin: 'default' | 'profile'
}

// A user entry as read from keybindings.json: removals ("-command") may come without keys.
export interface UserBinding {
  keys?: string
  command: string
  args?: unknown
  when?: string
  global?: boolean
}

const MODIFIERS = ['ctrl', 'alt', 'shift', 'meta'] as const

// ---------------------------------------------------------------------------------------------
// Key notation

export function normalizeKeys(text: string): string {
  return text
    .trim()
    .toLowerCase()
    .split(/\s+/)
    .filter((stroke) => stroke !== '')
    .map((stroke) => {
      const parts = stroke.split('+')
      const mods = MODIFIERS.filter((m) => parts.includes(m))
      const rest = parts.filter((p) => !(MODIFIERS as readonly string[]).includes(p))
      return [...mods, ...rest].join('+')
    })
    .join(' ')
}

// "shift shift" and "ctrl ctrl+up": a first stroke that is a lone modifier.
function isDoubleTap(keys: string): boolean {
  const first = keys.split(' ')[0]
  return (MODIFIERS as readonly string[]).includes(first)
}

export function isApplePlatform(platform: string): boolean {
  return /Mac|iPhone|iPad/.test(platform)
}

const platformText = typeof navigator === 'undefined' ? '' : navigator.platform ?? ''
const onApple = isApplePlatform(platformText)

export function defaultBindingsFor(platform: string): readonly Binding[] {
  return isApplePlatform(platform) ? macBindings : pcBindings
}

const NAMED_KEYS: Record<string, string> = {
  ArrowUp: 'up', ArrowDown: 'down', ArrowLeft: 'left', ArrowRight: 'right', Enter: 'enter',
  Escape: 'escape', Backspace: 'backspace', Delete: 'delete', Tab: 'tab', Home: 'home', End: 'end',
  PageUp: 'pageup', PageDown: 'pagedown', Insert: 'insert', ' ': 'space', ContextMenu: 'contextmenu',
}

// What Shift makes of the digit row and punctuation keys on a US layout, turned back into the
// key itself. The circumflex of Shift+6 is left alone: dead-key layouts report it as typed.
const US_SHIFTED: Record<string, string> = {
  '!': '1', '@': '2', '#': '3', '$': '4', '%': '5', '&': '7', '*': '8', '(': '9', ')': '0',
  _: '-', '+': '=', '{': '[', '}': ']', '|': '\\', ':': ';', '"': "'", '<': ',', '>': '.',
  '?': '/', '~': '`',
}

const CODE_KEYS: Record<string, string> = {
  Minus: '-', Equal: '=', BracketLeft: '[', BracketRight: ']', Backslash: '\\', Semicolon: ';',
  Quote: "'", Comma: ',', Period: '.', Slash: '/', Backquote: '`', IntlRo: '/', IntlBackslash: '\\',
  NumpadAdd: 'numpad_add', NumpadSubtract: 'numpad_subtract', NumpadMultiply: 'numpad_multiply',
  NumpadDivide: 'numpad_divide', NumpadDecimal: 'numpad_decimal', NumpadEnter: 'enter',
}

export interface KeyEventLike {
  key: string
  code?: string
  ctrlKey?: boolean
  altKey?: boolean
  shiftKey?: boolean
  metaKey?: boolean
}

function keyFromCharacter(e: KeyEventLike): string | null {
  // WebKitGTK names some keys "Unidentified" (Shift+Tab is its ISO_Left_Tab): the key's place
  // names it then.
  const named = NAMED_KEYS[e.key === 'Unidentified' ? (e.code ?? '') : e.key]
  if (named) return named
  if (/^F\d{1,2}$/.test(e.key)) return 'f' + e.key.slice(1)
  if ([...e.key].length !== 1) return null
  const ch = e.key.toLowerCase()
  return e.shiftKey && US_SHIFTED[ch] ? US_SHIFTED[ch] : ch
}

function keyFromCode(code: string | undefined): string | null {
  if (!code) return null
  let m = /^Key([A-Z])$/.exec(code)
  if (m) return m[1].toLowerCase()
  m = /^Digit(\d)$/.exec(code)
  if (m) return m[1]
  m = /^Numpad(\d)$/.exec(code)
  if (m) return 'numpad' + m[1]
  return CODE_KEYS[code] ?? null
}

// The stroke texts of a key press: by the character it gives and by the physical key.
export function eventKeys(e: KeyEventLike): string[] {
  const held = [e.ctrlKey && 'ctrl', e.altKey && 'alt', e.shiftKey && 'shift', e.metaKey && 'meta'].filter(
    (m): m is string => !!m,
  )
  const out: string[] = []
  for (const key of [keyFromCharacter(e), keyFromCode(e.code)]) {
    if (key === null) continue
    const text = [...held, key].join('+')
    if (!out.includes(text)) out.push(text)
  }
  return out
}

const KEY_NAMES: Record<string, string> = {
  up: '↑', down: '↓', left: '←', right: '→', enter: 'Enter', escape: 'Esc', backspace: 'Backspace',
  delete: 'Delete', tab: 'Tab', space: 'Espaço', pageup: 'Page Up', pagedown: 'Page Down',
  insert: 'Insert', home: 'Home', end: 'End', numpad_add: 'NumPad +', numpad_subtract: 'NumPad −',
  numpad_divide: 'NumPad /',
}
const PC_MODIFIERS: Record<string, string> = { ctrl: 'Ctrl', alt: 'Alt', shift: 'Shift', meta: 'Win' }
const MAC_MODIFIERS: Record<string, string> = { ctrl: '⌃', alt: '⌥', shift: '⇧', meta: '⌘' }

function formatPart(part: string, apple: boolean): string {
  const modifier = (apple ? MAC_MODIFIERS : PC_MODIFIERS)[part]
  if (modifier) return modifier
  if (KEY_NAMES[part]) return KEY_NAMES[part]
  if (/^f\d+$/.test(part)) return 'F' + part.slice(1)
  if ([...part].length === 1) return part.toUpperCase()
  return part
}

export function formatKeys(keys: string, apple: boolean = onApple): string {
  return normalizeKeys(keys)
    .split(' ')
    .filter((stroke) => stroke !== '')
    .map((stroke) =>
      stroke
        .split('+')
        .map((part) => formatPart(part, apple))
        .join(apple ? '' : '+'),
    )
    .join(apple ? ' ' : ', ')
}

// ---------------------------------------------------------------------------------------------
// "when" expressions

type WhenNode =
  | { kind: 'name'; name: string }
  | { kind: 'not'; of: WhenNode }
  | { kind: 'and' | 'or'; items: WhenNode[] }
  | { kind: 'true' }

export function whenTokens(text: string): string[] {
  const tokens: string[] = []
  let i = 0
  while (i < text.length) {
    const rest = text.slice(i)
    const name = /^[A-Za-z_][A-Za-z0-9_.]*/.exec(rest)
    if (name) {
      tokens.push(name[0])
      i += name[0].length
    } else if (rest.startsWith('&&') || rest.startsWith('||')) {
      tokens.push(rest.slice(0, 2))
      i += 2
    } else {
      if ('!()'.includes(text[i])) tokens.push(text[i])
      i += 1
    }
  }
  return tokens
}

function parseWhen(text: string): WhenNode {
  const tokens = whenTokens(text)
  if (tokens.length === 0) return { kind: 'true' }
  let at = 0
  const next = () => (at < tokens.length ? tokens[at++] : '')
  const peek = () => tokens[at]
  function unary(): WhenNode {
    const token = next()
    if (token === '!') return { kind: 'not', of: unary() }
    if (token === '(') {
      const inner = or()
      next() // the closing parenthesis, whatever stands there
      return inner
    }
    return { kind: 'name', name: token }
  }
  function and(): WhenNode {
    const items = [unary()]
    while (peek() === '&&') {
      at++
      items.push(unary())
    }
    return items.length === 1 ? items[0] : { kind: 'and', items }
  }
  function or(): WhenNode {
    const items = [and()]
    while (peek() === '||') {
      at++
      items.push(and())
    }
    return items.length === 1 ? items[0] : { kind: 'or', items }
  }
  return or()
}

function evaluate(node: WhenNode, context: (name: string) => boolean): boolean {
  switch (node.kind) {
    case 'true':
      return true
    case 'name':
      return node.name !== '' && context(node.name) === true
    case 'not':
      return !evaluate(node.of, context)
    case 'and':
      return node.items.every((item) => evaluate(item, context))
    case 'or':
      return node.items.some((item) => evaluate(item, context))
  }
}

const whenCache = new Map<string, WhenNode>()

export function whenHolds(text: string | undefined, context: (name: string) => boolean = contextEvaluator): boolean {
  if (!text) return true
  let node = whenCache.get(text)
  if (!node) {
    node = parseWhen(text)
    whenCache.set(text, node)
  }
  return evaluate(node, context)
}

// Whether an expression asks for the terminal's focus (the name not negated right before it).
export function wantsTerminalFocus(when: string | undefined): boolean {
  if (!when) return false
  const tokens = whenTokens(when)
  return tokens.some((token, i) => token === 'terminalFocus' && tokens[i - 1] !== '!')
}

// ---------------------------------------------------------------------------------------------
// Hooks and the binding lists

let contextEvaluator: (name: string) => boolean = () => false
let bindingFilter: (binding: Binding) => boolean = () => true
let suspended: () => boolean = () => false

export function setContextEvaluator(fn: (name: string) => boolean): void {
  contextEvaluator = fn
}
export function setBindingFilter(fn: (binding: Binding) => boolean): void {
  bindingFilter = fn
}
export function setDispatchSuspended(fn: () => boolean): void {
  suspended = fn
}

let defaults: readonly Binding[] = defaultBindingsFor(platformText)
let profile: Binding[] = []
let user: UserBinding[] = []
let effective: Binding[] = []
let base: BaseBinding[] = []

function normalized<T extends { keys?: string }>(binding: T): T {
  return typeof binding.keys === 'string' ? { ...binding, keys: normalizeKeys(binding.keys) } : binding
}

function rebuild(): void {
  const profileKeys = new Set(profile.map((b) => normalizeKeys(b.keys)))
  const fromDefaults = defaults
    .filter((b) => !profileKeys.has(normalizeKeys(b.keys)))
    .map((b): BaseBinding => ({ ...normalized(b), origin: 'default' }))
  base = [...fromDefaults, ...profile.map((b): BaseBinding => ({ ...normalized(b), origin: 'profile' }))]
  const removals = user.filter((b) => b.command.startsWith('-'))
  const kept = base.filter(
    (b) =>
      !removals.some(
        (r) => r.command.slice(1) === b.command && (typeof r.keys !== 'string' || normalizeKeys(r.keys) === b.keys),
      ),
  )
  const additions = user
    .filter((b): b is Binding => !b.command.startsWith('-') && typeof b.keys === 'string')
    .map((b) => normalized(b))
  effective = [...kept.map(({ origin: _origin, ...b }) => b), ...additions]
}
rebuild()

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

export function setProfileBindings(list: unknown[]): void {
  profile = list.filter(
    (b): b is Binding => isRecord(b) && typeof b.keys === 'string' && typeof b.command === 'string',
  )
  rebuild()
}

export function setUserBindings(list: unknown[]): void {
  user = list.filter((b): b is UserBinding => isRecord(b) && typeof b.command === 'string')
  rebuild()
}

export const effectiveBindings = (): readonly Binding[] => effective
export const baseBindings = (): readonly BaseBinding[] => base
export const userBindings = (): readonly UserBinding[] => user

export function keysForCommand(id: string): string | undefined {
  const binding = effective.find((b) => b.command === id)
  return binding ? formatKeys(binding.keys) : undefined
}

// Tests pick the keymap of another platform; the window keeps the one chosen at start.
export function useDefaultBindings(list: readonly Binding[]): void {
  defaults = list
  rebuild()
}

// ---------------------------------------------------------------------------------------------
// Dispatch

export const CHORD_TIMEOUT_MS = 2000
export const DOUBLE_TAP_MS = 400

export const pendingChord = ref<string | null>(null)
let pendingStroke: string | null = null
let chordTimer: ReturnType<typeof setTimeout> | null = null
let lastRelease: { key: string; time: number } | null = null
let otherKey = false
let controlHeld = false

function clearPending(): void {
  if (chordTimer !== null) clearTimeout(chordTimer)
  chordTimer = null
  pendingStroke = null
  pendingChord.value = null
}

// Walks the effective list from its end: later bindings win. Runs the first that applies.
function tryKeys(texts: string[]): boolean {
  for (let i = effective.length - 1; i >= 0; i--) {
    const b = effective[i]
    if (!texts.includes(b.keys)) continue
    if (!b.global && !bindingFilter(b)) continue
    if (!b.global && !whenHolds(b.when)) continue
    if (!canRunCommand(b.command)) continue
    return runCommand(b.command, b.args)
  }
  return false
}

// The command a key is bound to where the focus is, whether or not it can run there.
export function boundCommand(e: KeyEventLike): string | null {
  return boundTo(eventKeys(e))
}

function boundTo(texts: string[]): string | null {
  for (let i = effective.length - 1; i >= 0; i--) {
    const b = effective[i]
    if (!texts.includes(b.keys)) continue
    if (!b.global && (!bindingFilter(b) || !whenHolds(b.when))) continue
    return b.command
  }
  return null
}

// Told of a chord bound to a command where the focus is that cannot run there: its second key
// is consumed like any chord's, so the view with the focus never sees it and may say so here.
const unavailableChordListeners = new Set<(command: string) => void>()
export function onUnavailableChord(listener: (command: string) => void): () => void {
  unavailableChordListeners.add(listener)
  return () => unavailableChordListeners.delete(listener)
}

function consume(e: KeyboardEvent): void {
  e.preventDefault()
  e.stopImmediatePropagation()
}

const MODIFIER_KEYS = new Set(['Shift', 'Control', 'Meta', 'Alt'])

// Dialogs that always handle their own keys, whatever the installed test says.
const modalTests: (() => boolean)[] = [() => currentDialog.value !== null]

export function suspendWhile(test: () => boolean): void {
  modalTests.push(test)
}

function isSuspended(): boolean {
  return modalTests.some((test) => test()) || suspended()
}

// Any other key pressed or released between a modifier's press and release makes that modifier
// no tap, whatever becomes of the key (a dialog, an input method or the engine's own focus move
// may take it): a Shift used as a modifier never counts as a tap.
function otherKeySeen(): void {
  otherKey = true
  lastRelease = null
}

function recentRelease(key: string): boolean {
  return !!lastRelease && lastRelease.key === key && Date.now() - lastRelease.time < DOUBLE_TAP_MS
}

export function handleKeyDown(e: KeyboardEvent): void {
  if (!MODIFIER_KEYS.has(e.key)) otherKeySeen()
  if (isSuspended()) return
  if (e.isComposing || e.keyCode === 229) return
  if (e.key === 'Dead') return
  if (e.getModifierState?.('AltGraph')) return
  if (MODIFIER_KEYS.has(e.key)) {
    if (e.repeat) return
    // Control pressed again soon after a tap and held: "ctrl ctrl+up" and the like.
    if (e.key === 'Control' && recentRelease('Control')) {
      lastRelease = null
      controlHeld = true
    }
    otherKey = false
    return
  }
  const texts = eventKeys(e)
  if (texts.length === 0) return
  if (controlHeld && e.ctrlKey && tryKeys(texts.map((t) => 'ctrl ' + t))) {
    consume(e)
    return
  }
  if (pendingStroke !== null) {
    const first = pendingStroke
    clearPending()
    const chord = texts.map((t) => first + ' ' + t)
    if (!tryKeys(chord)) {
      const command = boundTo(chord)
      if (command) for (const listener of [...unavailableChordListeners]) listener(command)
    }
    consume(e)
    return
  }
  if (tryKeys(texts)) {
    consume(e)
    return
  }
  for (const text of texts) {
    const starts = effective.some(
      (b) => b.keys.startsWith(text + ' ') && !isDoubleTap(b.keys) && (b.global || bindingFilter(b)),
    )
    if (!starts) continue
    pendingStroke = text
    pendingChord.value = formatKeys(text)
    chordTimer = setTimeout(clearPending, CHORD_TIMEOUT_MS)
    consume(e)
    return
  }
}

// A Shift tap is whole at its release, so that a Shift then held for Shift+Tab is never the
// second of two taps.
export function handleKeyUp(e: KeyboardEvent): void {
  if (!MODIFIER_KEYS.has(e.key)) {
    otherKeySeen()
    return
  }
  if (e.key === 'Control') controlHeld = false
  if ((e.key !== 'Shift' && e.key !== 'Control') || otherKey) return
  if (e.key === 'Shift' && recentRelease('Shift')) {
    lastRelease = null
    if (!e.ctrlKey && !e.altKey && !e.metaKey && !isSuspended()) tryKeys(['shift shift'])
    return
  }
  lastRelease = { key: e.key, time: Date.now() }
}

export function handleBlur(): void {
  controlHeld = false
  lastRelease = null
  clearPending()
}

let installed: (() => void) | null = null

// Listens on the whole window in the capture phase, ahead of the editor and every field.
export function installKeyDispatch(target: Window = window): () => void {
  installed?.()
  target.addEventListener('keydown', handleKeyDown, true)
  target.addEventListener('keyup', handleKeyUp, true)
  target.addEventListener('blur', handleBlur)
  const remove = () => {
    target.removeEventListener('keydown', handleKeyDown, true)
    target.removeEventListener('keyup', handleKeyUp, true)
    target.removeEventListener('blur', handleBlur)
    if (installed === remove) installed = null
  }
  installed = remove
  return remove
}

// ---------------------------------------------------------------------------------------------
// keybindings.json

export const KEYBINDINGS_FILE = 'keybindings.json'

function keybindingsError(detail: string): void {
  showToast(translate('settings.keybindingsError', { detail }), 'error', { timeout: 10000 })
}

export function keybindingsTemplate(): string {
  return `// ${translate('settings.keybindingsHeader')}\n[\n]\n`
}

// Reads the user's keybindings.json (or takes a read already under way) and puts it in force. A
// file that cannot be read or parsed leaves the bindings in force as they were.
export async function loadKeybindings(pending?: Promise<{ path: string; text: string | null }>): Promise<void> {
  let text: string | null
  try {
    const answer = (await (pending ?? backend.configRead(KEYBINDINGS_FILE))) as { text: string | null }
    text = answer.text
  } catch (e) {
    keybindingsError(errorText(e))
    return
  }
  if (text === null) {
    try {
      await backend.configWrite(KEYBINDINGS_FILE, keybindingsTemplate())
    } catch (e) {
      keybindingsError(errorText(e))
    }
    return
  }
  let parsed: unknown
  try {
    parsed = parseJsonc(text)
  } catch (e) {
    keybindingsError(errorText(e))
    return
  }
  if (!Array.isArray(parsed)) {
    setUserBindings([])
    return
  }
  const entries = parsed.filter((b): b is Record<string, unknown> => isRecord(b) && typeof b.command === 'string')
  const bad = entries.find((b) => b.keys !== undefined && b.keys !== null && typeof b.keys !== 'string')
  if (bad) {
    keybindingsError(translate('keybindings.keysNotText', { command: String(bad.command) }))
    return
  }
  setUserBindings(entries)
}
