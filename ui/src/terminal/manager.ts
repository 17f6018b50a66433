// The window's terminals: one xterm.js emulator per terminal, kept outside any component so that
// hiding the panel never ends a shell. Output reaches the emulator through its feed (flood.ts),
// which acknowledges it once parsed, or plain text it may drop as it comes (the back end pauses a
// terminal above 1 MiB unacknowledged); input, size changes and the end go to the back end by the terminal's id. Shell-integration
// marks (OSC 133 A/B/D, OSC 7) give each terminal its commands, their exit codes and its folder.
import '@xterm/xterm/css/xterm.css'
import { FitAddon } from '@xterm/addon-fit'
import { SearchAddon } from '@xterm/addon-search'
import { Unicode11Addon } from '@xterm/addon-unicode11'
import { WebLinksAddon } from '@xterm/addon-web-links'
import { Terminal, type IMarker } from '@xterm/xterm'
import { watch } from 'vue'
import { backend } from '../backend'
import { askText, askUser } from '../dialogs/queue'
import { showToast } from '../dialogs/toasts'
import { errorText, translate } from '../i18n'
import { settings } from '../settings'
import { addReconnectNeed, ssh } from '../ssh/store'
import { currentTheme } from '../themes'
import { clipboardText, copyToClipboard } from '../workbench/clipboard'
import { localFolders, workspace } from '../workbench/model'
import { matchColours, terminalColours } from './colours'
import { restartBlink, startBlink, stopBlink } from './blink'
import { drawFloodsLessOften } from './drawing'
import { OutputFeed, xtermEmulator } from './flood'
import { openPersistentTerminals } from './persist'
import { quotePath } from './quote'
import { terminalRenderer } from './renderer'
import { syncScrollbarOncePerFrame } from './viewport'
import {
  activeTerminalKey,
  currentTerminal,
  terminalFind,
  terminals,
  terminalTitle,
  type TerminalOptions,
  type TerminalProfileInfo,
  type TerminalRecord,
} from './state'

export { activeTerminalKey, currentTerminal, terminalFind, terminals, terminalTitle }
export type { TerminalOptions, TerminalProfileInfo, TerminalRecord }

interface Command {
  start: IMarker
  output?: IMarker
  end?: IMarker
  code?: number
}

interface Live {
  term: Terminal
  fit: FitAddon
  search: SearchAddon
  element: HTMLDivElement
  id: number | null
  unacked: number
  generation: number
  commands: Command[]
  disposers: (() => void)[]
  opened: boolean
  attached: () => void
  firstAttach: Promise<void>
  exit: ExitState
  lastOutputAt: number
  // Every end mark (OSC 133 D) seen, with or without the marks before it.
  exits: { code: number; at: IMarker | undefined }[]
  // Input not yet handed to the back end, and whether a write is on its way.
  input: string
  writing: boolean
  // The output on its way into the emulator, and until when the output counts as a flood
  // (performance.now() time).
  feed: OutputFeed
  floodUntil: number
}

/** The exit reports (OSC 133 "D") a terminal has shown: how many, the last code, whether any came. */
export interface ExitState {
  rudi: number | null
  seq: number
  integrated: boolean
}


const live = new Map<string, Live>()
// A message this large is part of a flood, and the output counts as one for a while after it.
const FLOOD_MESSAGE = 32 * 1024
const FLOOD_SPELL_MS = 100
let nextKey = 1
let nextGroup = 1

// ---------------------------------------------------------------------------------------------
// Profiles

let profilesAsked: Promise<{ profiles: TerminalProfileInfo[]; default: string | null }> | null = null

export function loadTerminalProfiles(): Promise<{ profiles: TerminalProfileInfo[]; default: string | null }> {
  profilesAsked ??= (backend.terminalProfiles() as Promise<{ profiles: TerminalProfileInfo[]; default: string | null }>)
    .then((answer) => ({ profiles: Array.isArray(answer?.profiles) ? answer.profiles : [], default: answer?.default ?? null }))
    .catch(() => ({ profiles: [], default: null }))
  return profilesAsked
}

export interface CustomProfile {
  name: string
  program: string
  args?: string[]
  env?: Record<string, string>
}

export function customTerminalProfiles(): CustomProfile[] {
  const list: unknown = settings.terminal_custom_profiles
  if (!Array.isArray(list)) return []
  return (list as unknown[]).filter((p): p is CustomProfile => {
    const r = p as Record<string, unknown> | null
    return !!r && typeof r === 'object' && typeof r.name === 'string' && r.name.trim() !== '' &&
      typeof r.program === 'string' && r.program.trim() !== ''
  })
}

export function profileLabel(profile: TerminalProfileInfo): string {
  switch (profile.kind) {
    case 'cmd':
      return translate('term.profile.cmd')
    case 'powershell':
      return 'Windows PowerShell'
    case 'pwsh':
      return 'PowerShell 7'
    case 'gitbash':
      return 'Git Bash'
    case 'wsl':
      return translate('term.profile.wsl', { name: profile.name })
    default:
      return profile.name
  }
}

// ---------------------------------------------------------------------------------------------
// Opening

function fontSize(): number {
  const own = Number(settings.terminal_font_size) || 0
  const base = own > 0 ? own : Number(settings.font_size) || 14
  return Math.max(6, base + (Number(settings.terminal_font_zoom) || 0))
}

function fontFamily(): string {
  const own = typeof settings.terminal_font_face === 'string' ? settings.terminal_font_face.trim() : ''
  const face = own || (typeof settings.font_face === 'string' ? settings.font_face.trim() : '')
  return [face, 'JetBrains Mono', 'monospace'].filter(Boolean).join(', ')
}

function emulatorOptions() {
  const scrollback = Math.min(200000, Math.max(1000, Number(settings.terminal_scrollback) || 10000))
  const style = settings.terminal_cursor_style
  return {
    allowProposedApi: true,
    scrollback,
    fontSize: fontSize(),
    fontFamily: fontFamily(),
    lineHeight: Math.min(2, Math.max(1, Number(settings.terminal_line_height) || 1.2)),
    cursorStyle: (style === 'bar' || style === 'underline' ? style : 'block') as 'block' | 'bar' | 'underline',
    cursorBlink: settings.terminal_cursor_blink !== false,
    theme: terminalColours(currentTheme.value),
  }
}

async function loadRenderer(entry: Live): Promise<void> {
  if (terminalRenderer(settings.terminal_renderer) === 'dom') return
  try {
    const { WebglAddon } = await import('@xterm/addon-webgl')
    const webgl = new WebglAddon()
    webgl.onContextLoss(() => webgl.dispose())
    entry.term.loadAddon(webgl)
  } catch {
    // No WebGL here: the DOM renderer draws.
  }
}

function integrationMarks(key: string, entry: Live): void {
  const { term } = entry
  const record = () => terminals.find((t) => t.key === key)
  const osc133 = term.parser.registerOscHandler(133, (data) => {
    const [mark, code] = data.split(';')
    if (mark === 'A') {
      const start = term.registerMarker(0)
      if (start) entry.commands.push({ start })
    } else if (mark === 'B') {
      const last = entry.commands[entry.commands.length - 1]
      if (last && !last.output) last.output = term.registerMarker(0) ?? undefined
    } else if (mark === 'D') {
      const reported = code !== undefined && code.trim() !== '' && Number.isFinite(Number(code)) ? Number(code) : null
      entry.exit = { rudi: reported, seq: entry.exit.seq + 1, integrated: true }
      const at = term.registerMarker(0) ?? undefined
      entry.exits.push({ code: Number(code), at })
      const last = [...entry.commands].reverse().find((c) => c.output && !c.end)
      if (last) {
        last.end = at
        last.code = Number(code)
      }
    }
    return true
  })
  const osc7 = term.parser.registerOscHandler(7, (data) => {
    const match = /^file:\/\/[^/]*(\/.*)$/.exec(data)
    const r = record()
    if (match && r) {
      try {
        r.cwd = decodeURIComponent(match[1])
      } catch {
        r.cwd = match[1]
      }
    }
    return true
  })
  entry.disposers.push(() => osc133.dispose(), () => osc7.dispose())
}

function createEmulator(key: string): Live {
  const term = new Terminal(emulatorOptions())
  const fit = new FitAddon()
  const search = new SearchAddon()
  term.loadAddon(fit)
  term.loadAddon(search)
  term.loadAddon(new Unicode11Addon())
  term.unicode.activeVersion = '11'
  term.loadAddon(new WebLinksAddon((_event, uri) => void backend.openUrl?.(uri)))
  const element = document.createElement('div')
  element.className = 'terminal-host__screen'
  element.dataset.terminal = key
  let attached = () => undefined as void
  const firstAttach = new Promise<void>((resolve) => (attached = resolve))
  const entry: Live = {
    term, fit, search, element, id: null, unacked: 0, generation: 0, commands: [], disposers: [],
    opened: false, attached, firstAttach, exit: { rudi: null, seq: 0, integrated: false }, lastOutputAt: 0,
    exits: [], input: '', writing: false, floodUntil: 0,
    // Output goes to the emulator through the feed, which acknowledges it once parsed or dropped.
    feed: new OutputFeed(xtermEmulator(term), (count) => {
      if (entry.id === null) entry.unacked += count
      else void backend.terminalAck(entry.id, count).catch(() => undefined)
    }),
  }
  entry.disposers.push(() => entry.feed.close())
  integrationMarks(key, entry)
  element.addEventListener('focusin', () => startBlink(element, settings.terminal_cursor_blink !== false))
  element.addEventListener('focusout', () => stopBlink(element))
  term.onWriteParsed(() => restartBlink(element))
  term.onData((data) => sendInput(entry, data))
  term.onResize(({ cols, rows }) => {
    if (entry.id !== null) void backend.terminalResize(entry.id, cols, rows).catch(() => undefined)
  })
  term.onSelectionChange(() => {
    if (settings.terminal_copy_on_select && term.hasSelection()) void copyToClipboard(term.getSelection())
  })
  term.attachCustomKeyEventHandler((event) => {
    // Ctrl+C copies a selection instead of interrupting, when the setting says so.
    if (event.type === 'keydown' && event.ctrlKey && !event.shiftKey && event.key === 'c' && term.hasSelection() &&
        settings.terminal_copy_on_ctrl_c !== false) {
      void copyToClipboard(term.getSelection())
      term.clearSelection()
      return false
    }
    return true
  })
  return entry
}

// Input reaches the shell in the order it was typed: each call to the back end may take any
// connection and any worker, so one write is on its way at a time, and whatever is typed
// meanwhile goes in the next one.
function sendInput(entry: Live, data: string): void {
  if (entry.id === null) return
  entry.input += data
  if (!entry.writing) void writeInput(entry)
}

async function writeInput(entry: Live): Promise<void> {
  entry.writing = true
  const generation = entry.generation
  while (entry.input && entry.id !== null && generation === entry.generation) {
    const data = entry.input
    entry.input = ''
    await backend.terminalWrite(entry.id, data).catch(() => undefined)
  }
  if (generation === entry.generation) entry.writing = false
}

async function spawn(record: TerminalRecord, entry: Live): Promise<void> {
  const generation = ++entry.generation
  entry.id = null
  entry.input = ''
  entry.writing = false
  entry.unacked = 0
  entry.commands = []
  entry.exits = []
  record.status = 'starting'
  record.exitCode = null
  const { options } = record
  const { term } = entry
  let custom: CustomProfile | undefined
  let profile = options.profile
  if (profile?.startsWith('custom:')) {
    custom = customTerminalProfiles().find((p) => 'custom:' + p.name === profile)
    profile = undefined
  }
  const { feed } = entry
  feed.forgetAcks()
  const onOutput = (bytes: Uint8Array) => {
    if (generation !== entry.generation) return
    entry.lastOutputAt = Date.now()
    if (bytes.length >= FLOOD_MESSAGE) entry.floodUntil = performance.now() + FLOOD_SPELL_MS
    feed.push(bytes)
  }
  const onExit = (code: unknown) => {
    if (generation !== entry.generation) return
    record.exitCode = typeof code === 'number' ? code : null
    // No exit status from a server is a channel that went: the session lives on in tmux or screen.
    if (options.remote && options.persist && record.exitCode === null) {
      record.status = 'dropped'
      feed.note(`\r\n\x1b[2m${translate('term.dropped')}\x1b[0m\r\n`)
      reattachWhenConnected(record, entry)
      return
    }
    record.status = 'exited'
    feed.note(`\r\n\x1b[2m${translate('term.exited', { code: record.exitCode ?? '?' })}\x1b[0m\r\n`)
  }
  try {
    const answer = (await backend.terminalSpawn(
      {
        profile: custom ? undefined : profile,
        custom: custom ? { program: custom.program, args: custom.args ?? [], env: custom.env ?? {} } : undefined,
        remote: options.remote,
        cwd: options.cwd ?? null,
        persist: options.persist,
        integrate: options.remote ? undefined : settings.terminal_shell_integration !== false,
        cols: term.cols,
        rows: term.rows,
      },
      onOutput,
      onExit,
    )) as { id: number; pid: number | null }
    if (generation !== entry.generation) {
      void backend.terminalKill(answer.id).catch(() => undefined)
      return
    }
    entry.id = answer.id
    if (record.status === 'starting') record.status = 'running'
    if (entry.unacked > 0) void backend.terminalAck(answer.id, entry.unacked).catch(() => undefined)
    entry.unacked = 0
    fitTerminal(record.key)
  } catch (failure) {
    if (generation !== entry.generation) return
    record.status = 'failed'
    feed.note(`\x1b[31m${errorText(failure)}\x1b[0m\r\n`)
  }
}

// A dropped terminal attaches to its session again once its server is connected again (the
// connection store reconnects by itself while such a terminal waits). When the connection is
// still up after a while, only the shell's channel went and the terminal stays ended.
const STILL_UP_MS = 5000

function reattachWhenConnected(record: TerminalRecord, entry: Live): void {
  const id = record.options.remote!
  const generation = entry.generation
  const wasUp = ssh.connected.has(id)
  let sawDrop = !wasUp
  const stop = watch(
    () => ssh.connected.has(id),
    (up) => {
      if (!up) {
        sawDrop = true
        return
      }
      if (!sawDrop) return
      stop()
      clearTimeout(timer)
      if (generation === entry.generation && record.status === 'dropped' && live.get(record.key) === entry)
        void spawn(record, entry)
    },
  )
  const timer = setTimeout(() => {
    if (sawDrop) return
    stop()
    if (generation === entry.generation && record.status === 'dropped') {
      record.status = 'exited'
      entry.feed.note(`\x1b[2m${translate('term.exited', { code: '?' })}\x1b[0m\r\n`)
    }
  }, STILL_UP_MS)
  entry.disposers.push(() => {
    stop()
    clearTimeout(timer)
  })
}

// The connection store keeps reconnecting a server while one of its terminals runs, starts or
// waits to attach again.
addReconnectNeed((id) =>
  terminals.some((t) => t.options.remote === id && (t.status === 'running' || t.status === 'starting' || t.status === 'dropped')),
)

export async function openTerminal(asked: TerminalOptions = {}): Promise<string> {
  // A local shell with no folder of its own starts in the project's first folder, as the
  // editor's other tools do; the home folder only without a local project.
  const options = asked.remote || asked.cwd ? asked : { ...asked, cwd: localFolders()[0] }
  const key = `t${nextKey++}`
  const profiles = options.remote ? null : await loadTerminalProfiles()
  const wanted = options.profile ?? (typeof settings.terminal_profile === 'string' && settings.terminal_profile ? settings.terminal_profile : undefined)
  const chosen = profiles?.profiles.find((p) => p.id === (wanted ?? profiles.default))
  const record: TerminalRecord = {
    key,
    name: options.name ?? (options.remote ? options.remote : chosen ? profileLabel(chosen) : translate('term.name')),
    customTitle: null,
    status: 'starting',
    group: options.group ?? nextGroup++,
    exitCode: null,
    cwd: options.cwd ?? null,
    kind: options.remote ? 'shell' : chosen?.kind ?? 'shell',
    pathStyle: options.remote ? 'unix' : chosen?.pathStyle ?? 'unix',
    options: { ...options, profile: wanted },
  }
  terminals.push(record)
  const entry = createEmulator(key)
  live.set(key, entry)
  activeTerminalKey.value = key
  if (options.show !== false) {
    workspace.focusMode = false
    workspace.bottomTool = 'terminal'
  }
  // The shell starts at the size of the pane the terminal is shown in (80 x 24 when hidden).
  if (options.show !== false) await Promise.race([entry.firstAttach, new Promise((r) => setTimeout(r, 2000))])
  await spawn(terminals.find((t) => t.key === key)!, entry)
  if (options.focus !== false) focusTerminal(key)
  return key
}

export function openTerminalAt(path: string, isFolder: boolean): Promise<string> {
  const folder = isFolder ? path : path.replace(/\/[^/]*$/, '') || '/'
  return openTerminal({ cwd: folder })
}

export function openRemoteTerminal(connection: string, folder?: string): Promise<string> {
  return openTerminal({ remote: connection, cwd: folder })
}

// ---------------------------------------------------------------------------------------------
// The panel's view of the emulators

/** Puts the terminal's screen into `host` (the panel's pane); answers the function that takes it out. */
export function attachTerminal(key: string, host: HTMLElement): () => void {
  const entry = live.get(key)
  if (!entry) return () => undefined
  host.appendChild(entry.element)
  if (!entry.opened) {
    // xterm measures its cells when it opens, so it opens inside the page.
    entry.opened = true
    entry.term.open(entry.element)
    syncScrollbarOncePerFrame(entry.term)
    // A flood: pieces other than the one being parsed are queued, or a large message came lately.
    const stopHolding = drawFloodsLessOften(entry.term, () => entry.feed.pending > 1 || performance.now() < entry.floodUntil)
    if (stopHolding) entry.disposers.push(stopHolding)
    void loadRenderer(entry)
    fitTerminal(key)
  }
  entry.attached()
  const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(() => fitTerminal(key))
  observer?.observe(host)
  requestAnimationFrame(() => fitTerminal(key))
  return () => {
    observer?.disconnect()
    if (entry.element.parentElement === host) host.removeChild(entry.element)
  }
}

export function fitTerminal(key: string): void {
  const entry = live.get(key)
  if (!entry || !entry.element.isConnected || entry.element.clientWidth === 0) return
  try {
    entry.fit.fit()
  } catch {
    // Not laid out yet.
  }
}

export function focusTerminal(key: string | null = activeTerminalKey.value): void {
  if (!key) return
  activeTerminalKey.value = key
  requestAnimationFrame(() => live.get(key)?.term.focus())
}

export function toggleTerminalPanel(): void {
  if (workspace.bottomTool !== 'terminal') {
    workspace.focusMode = false
    workspace.bottomTool = 'terminal'
    if (terminals.length === 0) void openTerminal()
    else focusTerminal()
    return
  }
  const focused = typeof document !== 'undefined' && !!document.activeElement?.closest('.terminal-host')
  if (focused) workspace.bottomTool = null
  else if (terminals.length === 0) void openTerminal()
  else focusTerminal()
}

// ---------------------------------------------------------------------------------------------
// Operations on a terminal (the active one by default)

const keyOr = (key?: string | null) => key ?? activeTerminalKey.value

export function closeTerminal(key?: string | null): void {
  const k = keyOr(key)
  const at = terminals.findIndex((t) => t.key === k)
  if (at < 0 || !k) return
  const entry = live.get(k)
  if (entry) {
    entry.generation++
    if (entry.id !== null) void backend.terminalKill(entry.id).catch(() => undefined)
    entry.disposers.forEach((d) => d())
    stopBlink(entry.element)
    entry.term.dispose()
    entry.element.remove()
    live.delete(k)
  }
  const [closed] = terminals.splice(at, 1)
  if (activeTerminalKey.value === k) {
    const same = terminals.filter((t) => t.group === closed.group)
    const next = same[0] ?? terminals[Math.min(at, terminals.length - 1)] ?? null
    activeTerminalKey.value = next?.key ?? null
    // The keys go on to the terminal that takes its place.
    if (next && workspace.bottomTool === 'terminal') focusTerminal(next.key)
  }
}

export async function renameTerminal(key?: string | null): Promise<void> {
  const record = terminals.find((t) => t.key === keyOr(key))
  if (!record) return
  const name = await askText(translate('term.rename'), undefined, terminalTitle(record), translate('term.renameOk'), translate('term.cancel'))
  if (name !== undefined && name.trim()) record.customTitle = name.trim()
}

export async function restartTerminal(key?: string | null): Promise<void> {
  const record = terminals.find((t) => t.key === keyOr(key))
  const entry = record && live.get(record.key)
  if (!record || !entry) return
  if (entry.id !== null) void backend.terminalKill(entry.id).catch(() => undefined)
  entry.term.reset()
  await spawn(record, entry)
}

export function clearTerminal(key?: string | null): void {
  live.get(keyOr(key) ?? '')?.term.clear()
}

export async function copyTerminalSelection(key?: string | null): Promise<void> {
  const term = live.get(keyOr(key) ?? '')?.term
  if (!term?.hasSelection()) return
  await copyToClipboard(term.getSelection())
}

export async function pasteIntoTerminal(key?: string | null): Promise<void> {
  const k = keyOr(key)
  const term = live.get(k ?? '')?.term
  if (!term) return
  const text = await clipboardText()
  if (!text) return
  if (settings.terminal_paste_warning !== false && /[\r\n]/.test(text.replace(/[\r\n]+$/, ''))) {
    const answer = await askUser(translate('term.pasteTitle'), translate('term.pasteLines', { count: text.split(/\r?\n/).length }), [
      { id: 'cancel', label: translate('term.cancel') },
      { id: 'paste', label: translate('term.paste'), primary: true },
    ], 'cancel')
    if (answer !== 'paste') return
  }
  term.paste(text)
  focusTerminal(k)
}

export function selectAllTerminal(key?: string | null): void {
  live.get(keyOr(key) ?? '')?.term.selectAll()
}

export async function splitTerminal(key?: string | null): Promise<void> {
  const record = terminals.find((t) => t.key === keyOr(key))
  if (!record) {
    await openTerminal()
    return
  }
  await openTerminal({ ...record.options, name: undefined, group: record.group, cwd: record.cwd ?? record.options.cwd })
}

export function unsplitTerminal(key?: string | null): void {
  const record = terminals.find((t) => t.key === keyOr(key))
  if (!record) return
  for (const other of terminals) if (other.group === record.group && other.key !== record.key) other.group = nextGroup++
}

function groups(): number[] {
  const seen: number[] = []
  for (const t of terminals) if (!seen.includes(t.group)) seen.push(t.group)
  return seen
}

export function stepTerminal(step: 1 | -1): void {
  const list = groups()
  const current = currentTerminal.value
  if (!list.length) return
  const at = current ? list.indexOf(current.group) : -1
  const group = list[(at + step + list.length) % list.length]
  const target = terminals.find((t) => t.group === group)
  if (target) focusTerminal(target.key)
}

export function stepTerminalPane(step: 1 | -1): void {
  const current = currentTerminal.value
  if (!current) return
  const panes = terminals.filter((t) => t.group === current.group)
  const at = panes.indexOf(current)
  focusTerminal(panes[(at + step + panes.length) % panes.length].key)
}

function validCommands(entry: Live): Command[] {
  return entry.commands.filter((c) => !c.start.isDisposed && c.start.line >= 0)
}

export function markedCommandCount(key: string): number {
  const entry = live.get(key)
  return entry ? validCommands(entry).length : 0
}

export function stepTerminalCommand(step: 1 | -1, key?: string | null): void {
  const entry = live.get(keyOr(key) ?? '')
  if (!entry) return
  const lines = validCommands(entry).map((c) => c.start.line)
  const top = entry.term.buffer.active.viewportY
  const target = step < 0 ? [...lines].reverse().find((l) => l < top) : lines.find((l) => l > top)
  if (target !== undefined) entry.term.scrollToLine(target)
  else if (step > 0) entry.term.scrollToBottom()
}

export async function copyLastOutput(key?: string | null): Promise<void> {
  const entry = live.get(keyOr(key) ?? '')
  if (!entry) return
  const done = validCommands(entry).filter((c) => c.output && c.end && !c.end.isDisposed)
  const last = done[done.length - 1]
  if (!last?.output || !last.end) {
    showToast(translate('term.noOutput'), 'info')
    return
  }
  const buffer = entry.term.buffer.active
  const lines: string[] = []
  for (let y = last.output.line + 1; y < last.end.line; y++) lines.push(buffer.getLine(y)?.translateToString(true) ?? '')
  await copyToClipboard(lines.join('\n'))
}

function bufferText(entry: Live, from: number, to: number): string {
  const buffer = entry.term.buffer.active
  const lines: string[] = []
  for (let y = Math.max(0, from); y < to; y++) {
    const line = buffer.getLine(y)
    if (!line) continue
    const text = line.translateToString(true)
    // A wrapped line goes on the line before it.
    if (line.isWrapped && lines.length) lines[lines.length - 1] += text
    else lines.push(text)
  }
  return lines.join('\n')
}

/** The text of the rows from `from` to before `to` (wrapped rows joined); null for no such terminal. */
export function terminalRows(key: string, from: number, to: number): string | null {
  const entry = live.get(key)
  return entry ? bufferText(entry, from, to) : null
}

/** The terminal's last `count` lines as text, up to the cursor's line; null for no such terminal. */
export function terminalText(key: string, count: number): string | null {
  const entry = live.get(key)
  if (!entry) return null
  const buffer = entry.term.buffer.active
  const end = buffer.baseY + buffer.cursorY + 1
  return bufferText(entry, end - count, end).replace(/\n+$/, '')
}

export interface TerminalProgress {
  finished: number
  code: number | null
  output: string | null
  fullScreen: boolean
  cursorLine: string
  cursorRow: number
  exitRow: number | null
  quietMs: number
}

/**
 * What waiting on a typed command looks at: how many commands have ended (shell-integration
 * marks), the last one's exit code and output, a full-screen program, the cursor's line and how
 * long the output has been quiet.
 */
export function terminalProgress(key: string): TerminalProgress | null {
  const entry = live.get(key)
  if (!entry) return null
  const done = validCommands(entry).filter((c) => c.end && !c.end.isDisposed)
  const last = done[done.length - 1]
  const exit = entry.exits[entry.exits.length - 1]
  const buffer = entry.term.buffer.active
  const cursor = buffer.getLine(buffer.baseY + buffer.cursorY)?.translateToString(true) ?? ''
  const complete = last?.output && last.end && last.end === exit?.at
  return {
    finished: entry.exits.length,
    code: exit ? exit.code : null,
    output: complete ? bufferText(entry, last.output!.line + 1, last.end!.line) : null,
    cursorRow: buffer.baseY + buffer.cursorY,
    exitRow: exit?.at && !exit.at.isDisposed ? exit.at.line : null,
    fullScreen: buffer.type === 'alternate',
    cursorLine: cursor,
    quietMs: entry.lastOutputAt ? Date.now() - entry.lastOutputAt : Number.POSITIVE_INFINITY,
  }
}

export function findInTerminal(text: string, forward = true, key?: string | null): boolean {
  const entry = live.get(keyOr(key) ?? '')
  if (!entry || !text) return false
  const colours = matchColours(currentTheme.value)
  const decorations = colours.match
    ? { matchBackground: colours.match, activeMatchBackground: colours.current ?? colours.match, matchOverviewRuler: colours.match, activeMatchColorOverviewRuler: colours.current ?? colours.match }
    : undefined
  const options = { incremental: false, decorations }
  return forward ? entry.search.findNext(text, options) : entry.search.findPrevious(text, options)
}

export function openTerminalFind(): void {
  if (!currentTerminal.value) return
  terminalFind.open = true
  terminalFind.focusTick++
}

export function closeTerminalFind(): void {
  terminalFind.open = false
  const entry = live.get(activeTerminalKey.value ?? '')
  entry?.search.clearDecorations()
  focusTerminal()
}

/** Writes the text into the terminal as typed input and focuses it. */
export function typeIntoTerminal(key: string, text: string): void {
  const entry = live.get(key)
  if (!entry) return
  sendInput(entry, text)
  focusTerminal(key)
}

/** Types the text once the terminal runs (after its start). */
export async function typeWhenRunning(key: string, text: string): Promise<void> {
  const record = terminals.find((t) => t.key === key)
  const entry = live.get(key)
  if (!record || !entry) return
  for (let i = 0; i < 200 && record.status === 'starting'; i++) await new Promise((r) => setTimeout(r, 50))
  if (record.status === 'running') typeIntoTerminal(key, text)
}

export async function quoteForTerminal(path: string, record: TerminalRecord): Promise<string | null> {
  let converted = path
  if (record.pathStyle === 'msys' || record.pathStyle === 'wsl')
    converted = String(await backend.terminalShellPath(record.pathStyle, path).catch(() => path))
  return quotePath(converted, record.kind)
}

/** Dropped paths, each quoted, typed after one another; a name with control characters is refused. */
export async function dropPaths(key: string, paths: string[]): Promise<void> {
  const record = terminals.find((t) => t.key === key)
  if (!record) return
  const quoted: string[] = []
  for (const path of paths) {
    const q = await quoteForTerminal(path, record)
    if (q === null) {
      showToast(translate('term.controlName'), 'error')
      return
    }
    quoted.push(q)
  }
  if (quoted.length) typeIntoTerminal(key, quoted.join(' ') + ' ')
}

const PERSIST_CHOICE = '\u0000persist'

export async function showProfileMenu(): Promise<void> {
  const { profiles, default: defaultId } = await loadTerminalProfiles()
  const customs = customTerminalProfiles()
  const actions = [
    ...profiles.map((p) => ({ id: p.id, label: profileLabel(p) })),
    ...customs.map((p) => ({ id: 'custom:' + p.name, label: p.name })),
  ]
  if (!actions.length) {
    showToast(translate('term.noProfiles'), 'info')
    return
  }
  // Local persistent terminals live in a POSIX shell: the default one when it is such a shell.
  const persistHost = profiles.find((p) => p.id === defaultId) ?? profiles.find((p) => p.kind === 'shell')
  const persist = persistHost?.kind === 'shell' ? [{ id: PERSIST_CHOICE, label: translate('term.persist.menu') }] : []
  const chosen = await askUser(translate('term.newWith'), undefined, [...actions, ...persist, { id: '', label: translate('term.cancel') }], '')
  if (chosen === PERSIST_CHOICE && persistHost) openPersistentTerminals(null, null, persistHost.id)
  else if (chosen) await openTerminal({ profile: chosen })
}

// Colours and fonts follow the theme and the settings.
watch(
  () => [currentTheme.value, settings.terminal_font_size, settings.font_size, settings.terminal_font_face, settings.font_face,
    settings.terminal_font_zoom, settings.terminal_line_height, settings.terminal_cursor_style, settings.terminal_cursor_blink],
  () => {
    for (const [key, entry] of live) {
      const o = emulatorOptions()
      entry.term.options.theme = o.theme
      entry.term.options.fontSize = o.fontSize
      entry.term.options.fontFamily = o.fontFamily
      entry.term.options.lineHeight = o.lineHeight
      entry.term.options.cursorStyle = o.cursorStyle
      entry.term.options.cursorBlink = o.cursorBlink
      fitTerminal(key)
    }
  },
)

/** Ends every terminal (the page goes). */
export function endAllTerminals(): void {
  for (const t of [...terminals]) closeTerminal(t.key)
}

export function noteTerminalFailure(failure: unknown): void {
  showToast(errorText(failure), 'error')
}

// ---------------------------------------------------------------------------------------------
// Reading and typing for programs that drive a terminal as a person would (the batch runner)

/** The terminal's name, followed by " (n)" when earlier terminals share it. */
export function terminalViewExists(key: string): boolean {
  return !!live.get(key)?.opened
}

export function exitState(key: string): ExitState {
  return { ...(live.get(key)?.exit ?? { rudi: null, seq: 0, integrated: false }) }
}

export function forgetIntegration(key: string): void {
  const entry = live.get(key)
  if (entry) entry.exit = { ...entry.exit, integrated: false }
}

type Buffer = Terminal['buffer']['active']

// The logical line (wrapped rows joined) that holds row `y`, and its first row.
function logicalLine(buffer: Buffer, y: number): { text: string; first: number } {
  let first = y
  while (first > 0 && buffer.getLine(first)?.isWrapped) first--
  let text = ''
  for (let r = first; r <= y; r++) text += buffer.getLine(r)?.translateToString(r === y) ?? ''
  return { text, first }
}

export interface CursorLine {
  before: string
  abs: number
  alternate: boolean
  above: string
}

export function cursorLine(key: string): CursorLine | undefined {
  const entry = live.get(key)
  if (!entry) return undefined
  const buffer = entry.term.buffer.active
  const abs = buffer.baseY + buffer.cursorY
  let first = abs
  while (first > 0 && buffer.getLine(first)?.isWrapped) first--
  let before = ''
  for (let r = first; r < abs; r++) before += buffer.getLine(r)?.translateToString(false) ?? ''
  before += buffer.getLine(abs)?.translateToString(false, 0, buffer.cursorX) ?? ''
  const above = first > 0 ? logicalLine(buffer, first - 1).text.replace(/\s+$/, '') : ''
  return { before, abs, alternate: buffer.type === 'alternate', above }
}

export function markCursor(key: string): IMarker | undefined {
  const entry = live.get(key)
  if (!entry || entry.term.buffer.active.type === 'alternate') return undefined
  return entry.term.registerMarker(0) ?? undefined
}

/** The normal screen's text from the start mark to the end mark (or the cursor's row), rows joined. */
export function readBetweenMarks(
  key: string, start: IMarker | undefined, end: IMarker | undefined, dropLines: number, firstLine: string,
): { text: string; cut: boolean } {
  const entry = live.get(key)
  if (!entry) return { text: '', cut: true }
  const buffer = entry.term.buffer.normal
  const endRow = end && !end.isDisposed && end.line >= 0 ? end.line : buffer.baseY + buffer.cursorY
  const valid = !!start && !start.isDisposed && start.line >= 0
  const from = valid ? start!.line : 0
  const rows: string[] = []
  for (let y = from; y < endRow; y++) {
    const line = buffer.getLine(y)
    if (!line) continue
    const text = line.translateToString(true)
    if (line.isWrapped && rows.length) rows[rows.length - 1] += text
    else rows.push(text)
  }
  let lines = rows.map((r) => r.replace(/\s+$/, ''))
  let cut = false
  if (valid) lines = lines.slice(dropLines)
  else {
    const wanted = firstLine.replace(/\s+$/, '')
    let at = -1
    for (let i = lines.length - 1; i >= 0; i--) if (wanted && lines[i].endsWith(wanted)) { at = i; break }
    if (at >= 0) lines = lines.slice(at + 1)
    else cut = true
  }
  while (lines.length && lines[lines.length - 1] === '') lines.pop()
  return { text: lines.join('\n'), cut }
}

/** Types the text as the terminal's paste does, then Enter, in one write so nothing comes between. */
export function typeCommand(key: string, text: string): void {
  const entry = live.get(key)
  if (!entry || entry.id === null) return
  const body = text.replace(/\r?\n/g, '\r')
  const data = entry.term.modes.bracketedPasteMode ? `\x1b[200~${body}\x1b[201~\r` : `${body}\r`
  sendInput(entry, data)
}

export async function onTerminalOutput(key: string, handler: () => void): Promise<() => void> {
  const entry = live.get(key)
  if (!entry) return () => undefined
  const d = entry.term.onWriteParsed(handler)
  return () => d.dispose()
}

export function onTerminalResize(key: string, handler: () => void): () => void {
  const entry = live.get(key)
  if (!entry) return () => undefined
  const d = entry.term.onResize(handler)
  return () => d.dispose()
}

export function lastTerminalLines(key: string, count: number): string[] {
  const entry = live.get(key)
  if (!entry) return []
  const buffer = entry.term.buffer.active
  const end = buffer.baseY + buffer.cursorY
  const out: string[] = []
  for (let y = Math.max(0, end - count + 1); y <= end; y++) out.push(buffer.getLine(y)?.translateToString(true) ?? '')
  return out
}
