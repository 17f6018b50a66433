// The window tools over terminals: which are open and which shells there are, opening and closing
// terminals, persistent tmux/screen sessions, and typing into a terminal, reading it and running
// a command there until it ends. They drive the same terminals as the terminal panel.
import { asksSecret, auditAgentAction, type AuditAction } from '../batch/log'
import { batchRuns } from '../batch/state'
import { settings } from '../settings'
import { connect, displayName, findConnection, ssh } from '../ssh/store'
import { activeTerminalKey, loadTerminals, terminals, type TerminalRecord } from '../terminal'
import {
  capturePersistentSession,
  endPersistentSession,
  persistentSessionName,
  persistentSessions,
  persistentTools,
  shortSessionName,
  type PersistTarget,
} from '../terminal/persist'
import {
  boolean,
  booleanProp,
  changing,
  destructive,
  integer,
  integerProp,
  keepEnd,
  objectSchema,
  readOnly,
  requiredText,
  text,
  textProp,
  type Args,
  type WindowTool,
} from './schema'

const RUN_WAIT_S = 120
const RUN_WAIT_MOST_S = 1800
const READ_LINES = 200
const READ_LINES_MOST = 5000
// A command that prints nothing for this long and leaves the cursor after a question waits for input.
const INPUT_QUIET_MS = 3000
const POLL_MS = 100
// A multiplexed shell whose prompt line is back and quiet this long has finished the command.
const PROMPT_QUIET_MS = 1000
const PROMPT_WAIT_MS = 15_000
// The scroll-back of a tmux or screen session read for a command's output: the emulator shows only
// the multiplexer's screen, which long output has scrolled past.
const CAPTURE_LINES = 2000

const pause = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms))

function terminalRecord(t: TerminalRecord) {
  return {
    terminal: t.key,
    name: t.name,
    status: t.status,
    exit_code: t.exitCode,
    cwd: t.cwd,
    kind: t.kind,
    server: t.options.remote ?? null,
    persistent: t.options.persist ? { tool: t.options.persist.tool, name: t.options.persist.name } : null,
    active: t.key === activeTerminalKey.value,
  }
}

export function terminalByKey(key: string): TerminalRecord {
  const found = terminals.find((t) => t.key === key)
  if (!found) throw new Error(`No terminal "${key}" (list_terminals lists them).`)
  return found
}

// A saved server by id or by its one name.
export function serverId(wanted: string): string {
  if (findConnection(wanted)) return wanted
  const named = ssh.connections.filter((entry) => displayName(entry) === wanted)
  if (named.length === 1) return named[0].id
  throw new Error(named.length ? `${named.length} saved servers are named "${wanted}": give the id.` : `No saved server "${wanted}" (list_connections lists them).`)
}

async function connectedServer(wanted: string): Promise<string> {
  const id = serverId(wanted)
  if ((await connect(id)) === undefined) throw new Error(`${wanted} is not connected.`)
  return id
}

async function localPersistProfile(wanted: string | null): Promise<string> {
  const { loadTerminalProfiles } = await loadTerminals()
  const { profiles, default: fallback } = await loadTerminalProfiles()
  const chosen = profiles.find((p) => p.id === (wanted ?? fallback)) ?? (wanted ? undefined : profiles.find((p) => p.kind === 'shell'))
  if (!chosen) throw new Error(`No shell profile "${wanted ?? ''}" (list_terminal_profiles lists them).`)
  return chosen.id
}

async function persistTarget(args: Args): Promise<PersistTarget> {
  const server = text(args, 'server')
  if (server) return { connection: await connectedServer(server), profile: null, folder: text(args, 'cwd') }
  return { connection: null, profile: await localPersistProfile(text(args, 'profile')), folder: text(args, 'cwd') }
}

async function waitRunning(key: string): Promise<TerminalRecord> {
  const record = terminalByKey(key)
  for (let waited = 0; record.status === 'starting' && waited < PROMPT_WAIT_MS; waited += POLL_MS) await pause(POLL_MS)
  return record
}

// Waits until the shell's output has been quiet a moment: its prompt is there.
async function waitPrompt(key: string): Promise<void> {
  const manager = await loadTerminals()
  for (let waited = 0; waited < PROMPT_WAIT_MS; waited += POLL_MS) {
    const progress = manager.terminalProgress(key)
    if (!progress || terminalByKey(key).status !== 'running') return
    if (progress.quietMs > 500 && progress.cursorLine.trim() !== '') return
    await pause(POLL_MS)
  }
}

// The terminal a command goes to: the one named, a new one on the server named, the active local one, or a new one.
async function commandTerminal(args: Args): Promise<string> {
  const manager = await loadTerminals()
  const named = text(args, 'terminal')
  if (named) return terminalByKey(named).key
  const server = text(args, 'server')
  if (server) {
    const id = await connectedServer(server)
    const open = terminals.find((t) => t.options.remote === id && t.status === 'running')
    if (open) return open.key
    const key = await manager.openTerminal({ remote: id, focus: false })
    await waitRunning(key)
    await waitPrompt(key)
    return key
  }
  const active = terminals.find((t) => t.key === activeTerminalKey.value && !t.options.remote && t.status === 'running')
  if (active) return active.key
  const key = await manager.openTerminal({ focus: false })
  await waitRunning(key)
  await waitPrompt(key)
  return key
}

// Output that only ends when a question is answered: the cursor's line ends like a question.
const ASKS = /[:?>]\s*$/

// Taught to a shell without the editor's integration (a server's, say), so that it reports each
// command's end and exit code with the same mark. It begins with a space, so shells that leave
// such lines out of their history do; zsh's hook list is set through eval, which other shells
// never parse.
const EXIT_CODE_HOOK =
  " __uvo_rc() { __uvo_s=$?; printf '\\033]133;D;%s\\007' \"$__uvo_s\"; return $__uvo_s; };" +
  ' case "$PROMPT_COMMAND" in *__uvo_rc*) ;; *) PROMPT_COMMAND="__uvo_rc${PROMPT_COMMAND:+;$PROMPT_COMMAND}";; esac;' +
  ` [ -n "$ZSH_VERSION" ] && eval 'precmd_functions=(__uvo_rc $precmd_functions)'\r`
const TEACH_WAIT_MS = 6000

async function teachExitCodes(key: string): Promise<void> {
  const manager = await loadTerminals()
  manager.typeIntoTerminal(key, EXIT_CODE_HOOK)
  for (let waited = 0; waited < TEACH_WAIT_MS; waited += POLL_MS) {
    await pause(POLL_MS)
    if ((manager.terminalProgress(key)?.finished ?? 0) > 0) return
  }
}

function auditTerminal(record: TerminalRecord): AuditAction['terminal'] {
  return { key: record.key, title: record.name, remote: record.options.remote ?? null, folder: record.cwd ?? null }
}

function audit(args: Args, action: AuditAction): Promise<unknown> {
  return auditAgentAction({ session: args._session, client: args._client }, action, typeof document === 'undefined' ? '' : document.title)
}

// A batch drives its terminal itself: a command typed in between would be taken for its output.
function refuseWhileBatch(key: string): void {
  const run = batchRuns.get(key)
  if (run && (run.state === 'running' || run.state === 'paused'))
    throw new Error(`A batch is running in terminal ${key}; wait for it (list_batches) or use another terminal.`)
}

async function runCommand(args: Args) {
  const answer = await commandAnswer(args)
  const record = terminals.find((t) => t.key === answer.terminal)
  await audit(args, {
    kind: 'command',
    terminal: record ? auditTerminal(record) : undefined,
    input: requiredText(args, 'command').trimEnd(),
    output: answer.output,
    state: answer.state,
    code: answer.exit_code,
    seconds: answer.seconds,
  })
  return answer
}

// The output of the command last typed into a persistent terminal, from its session's scroll-back:
// the lines after the last one showing the typed command, up to the prompt it came back to; null
// when the session cannot be read or the command's line is not in it.
async function capturedOutput(record: TerminalRecord, typed: string, prompt: string): Promise<string | null> {
  const persist = record.options.persist
  if (!persist) return null
  const target: PersistTarget = { connection: record.options.remote ?? null, profile: record.options.profile ?? null, folder: null }
  let text: string
  try {
    text = await capturePersistentSession(target, persist.tool, persist.name, CAPTURE_LINES)
  } catch {
    return null
  }
  const lines = text.split('\n').map((line) => line.trimEnd())
  let end = lines.length
  while (end > 0 && lines[end - 1] === '') end--
  if (end > 0 && lines[end - 1] === prompt) end--
  for (let at = end - 1; at >= 0; at--) if (lines[at].includes(typed)) return lines.slice(at + 1, end).join('\n')
  return null
}

async function commandAnswer(args: Args) {
  const command = requiredText(args, 'command')
  if (/[\r\n]/.test(command.trimEnd())) throw new Error('One command line at a time (no line breaks).')
  const seconds = Math.min(RUN_WAIT_MOST_S, Math.max(1, integer(args, 'timeout_seconds', RUN_WAIT_S)))
  const key = await commandTerminal(args)
  const manager = await loadTerminals()
  const record = terminalByKey(key)
  if (record.status !== 'running') throw new Error(`Terminal ${key} is not running (${record.status}).`)
  refuseWhileBatch(key)
  await waitPrompt(key)
  // Local shells started with the editor's integration report their ends already.
  const integrated = !record.options.remote && settings.terminal_shell_integration !== false
  // tmux and screen keep the marks to themselves: there the prompt coming back tells the end.
  const multiplexed = Boolean(record.options.persist)
  const teachable = !multiplexed && (record.options.remote || ['gitbash', 'wsl', 'shell'].includes(record.kind))
  if (!integrated && teachable && manager.terminalProgress(key)?.finished === 0) await teachExitCodes(key)
  await waitPrompt(key)
  const before = manager.terminalProgress(key)
  if (!before) throw new Error(`Terminal ${key} is gone.`)
  const started = Date.now()
  manager.typeIntoTerminal(key, command.trimEnd() + '\r')
  const answer = (state: string, code: number | null, output: string) => {
    const kept = keepEnd(output)
    return {
      terminal: key,
      state,
      exit_code: code,
      seconds: Math.round((Date.now() - started) / 100) / 10,
      output: kept.text,
      truncated: kept.truncated,
    }
  }
  const screen = () => manager.terminalText(key, READ_LINES) ?? ''
  while (true) {
    await pause(POLL_MS)
    const now = manager.terminalProgress(key)
    const status: string = record.status
    if (!now || status === 'exited' || status === 'failed') return answer('ended', record.exitCode, screen())
    if (now.finished > before.finished) {
      // Without the marks around the prompt, the output is what follows the typed line.
      const rows = now.output ?? (now.exitRow === null ? '' : manager.terminalRows(key, before.cursorRow, now.exitRow) ?? '')
      return answer('done', now.code, now.output ?? rows.split('\n').slice(1).join('\n'))
    }
    const elapsed = Date.now() - started
    const prompt = before.cursorLine.trimEnd()
    if (multiplexed && prompt && now.quietMs > PROMPT_QUIET_MS && now.cursorRow > before.cursorRow && now.cursorLine.trimEnd() === prompt) {
      const rows = manager.terminalRows(key, before.cursorRow, now.cursorRow) ?? ''
      const captured = await capturedOutput(record, command.trimEnd(), prompt)
      return answer('done', null, captured ?? rows.split('\n').slice(1).join('\n'))
    }
    // Inside tmux or screen the emulator always shows their own full screen.
    const fullScreen = now.fullScreen && !multiplexed
    if (fullScreen && now.quietMs > 1000) return answer('full_screen', null, screen())
    if (elapsed > INPUT_QUIET_MS && now.quietMs > INPUT_QUIET_MS && ASKS.test(now.cursorLine) && !fullScreen)
      return answer('waiting_for_input', null, screen())
    if (elapsed >= seconds * 1000) return answer(fullScreen ? 'full_screen' : 'still_running', null, screen())
  }
}

// Keys by name, for what cannot be written as text.
const KEYS: Record<string, string> = {
  enter: '\r',
  tab: '\t',
  escape: '\x1b',
  backspace: '\x7f',
  up: '\x1b[A',
  down: '\x1b[B',
  right: '\x1b[C',
  left: '\x1b[D',
  'ctrl+c': '\x03',
  'ctrl+d': '\x04',
  'ctrl+z': '\x1a',
  'ctrl+l': '\x0c',
}

const terminalProp = textProp('The terminal (from list_terminals).')
const serverProp = textProp('A saved server (id or name, from list_connections).')
const profileProp = textProp('A local shell profile id (from list_terminal_profiles); default: the default shell.')
const sessionProp = textProp('The session name (as listed, or as given when it was opened).')

export const terminalTools: WindowTool[] = [
  {
    name: 'list_terminals',
    title: 'List the terminals',
    description: "The window's terminals: id, name, status, exit code, folder, kind, server, persistent session and which is active.",
    inputSchema: objectSchema({}),
    annotations: readOnly,
    run: () => terminals.map(terminalRecord),
  },
  {
    name: 'list_terminal_profiles',
    title: 'List the shell profiles',
    description: 'The shells a local terminal can run: id, name, kind, and the default one; custom profiles from the settings too.',
    inputSchema: objectSchema({}),
    annotations: readOnly,
    run: async () => {
      const manager = await loadTerminals()
      const { profiles, default: fallback } = await manager.loadTerminalProfiles()
      return {
        default: fallback,
        profiles: [
          ...profiles.map((p) => ({ id: p.id, name: manager.profileLabel(p), kind: p.kind })),
          ...manager.customTerminalProfiles().map((p) => ({ id: 'custom:' + p.name, name: p.name, kind: 'custom' })),
        ],
      }
    },
  },
  {
    name: 'open_terminal',
    title: 'Open a terminal',
    description: 'Opens a terminal: a local shell (optionally a profile and a folder) or a shell on a saved server (connected first).',
    inputSchema: objectSchema({ profile: profileProp, server: serverProp, cwd: textProp('The starting folder.'), name: textProp('The tab name.') }),
    annotations: changing,
    run: async (args) => {
      const manager = await loadTerminals()
      const server = text(args, 'server')
      const remote = server ? await connectedServer(server) : undefined
      const key = await manager.openTerminal({
        remote,
        profile: remote ? undefined : text(args, 'profile') ?? undefined,
        cwd: text(args, 'cwd') ?? undefined,
        name: text(args, 'name') ?? undefined,
        focus: false,
      })
      return terminalRecord(await waitRunning(key))
    },
  },
  {
    name: 'list_persistent_sessions',
    title: 'List persistent sessions',
    description: "The editor's tmux and screen sessions on a server, or in a local shell without `server`: tool, name, whether attached, created (Unix seconds).",
    inputSchema: objectSchema({ server: serverProp, profile: profileProp }),
    annotations: readOnly,
    run: async (args) => {
      const target = await persistTarget(args)
      const [tools, sessions] = await Promise.all([persistentTools(target), persistentSessions(target)])
      return { tools, sessions }
    },
  },
  {
    name: 'open_persistent_terminal',
    title: 'Open a persistent terminal',
    description: 'Opens a terminal inside a tmux (else screen) session that outlives the terminal and the connection; the same name attaches to it again.',
    inputSchema: objectSchema(
      {
        name: sessionProp,
        server: serverProp,
        profile: profileProp,
        cwd: textProp('The starting folder of a new session.'),
        tool: textProp('The multiplexer (default: tmux when there, else screen).', { enum: ['tmux', 'screen'] }),
      },
      ['name'],
    ),
    annotations: changing,
    run: async (args) => {
      const name = requiredText(args, 'name')
      const target = await persistTarget(args)
      const tools = await persistentTools(target)
      const wanted = text(args, 'tool')
      const tool = wanted === 'tmux' || wanted === 'screen' ? wanted : tools.includes('tmux') ? 'tmux' : tools[0]
      if (!tool || !tools.includes(tool)) throw new Error(tools.length ? `No ${wanted} there; there is ${tools.join(' and ')}.` : 'No tmux or screen there.')
      const manager = await loadTerminals()
      const key = await manager.openTerminal({
        remote: target.connection ?? undefined,
        profile: target.connection ? undefined : target.profile ?? undefined,
        cwd: target.folder ?? undefined,
        name: shortSessionName(name),
        persist: { tool, name },
        focus: false,
      })
      return terminalRecord(await waitRunning(key))
    },
  },
  {
    name: 'end_persistent_terminal',
    title: 'End a persistent session',
    description: 'Ends a tmux or screen session of the editor (and every program in it), on a server or locally.',
    inputSchema: objectSchema(
      { name: sessionProp, server: serverProp, profile: profileProp, tool: textProp('The multiplexer; default: the one listing the session.', { enum: ['tmux', 'screen'] }) },
      ['name'],
    ),
    annotations: destructive,
    run: async (args) => {
      const name = requiredText(args, 'name')
      const target = await persistTarget(args)
      const full = persistentSessionName(name)
      if (!full) throw new Error(`"${name}" is no session name.`)
      const wanted = text(args, 'tool')
      const listed = (await persistentSessions(target)).find((s) => s.name === full && (!wanted || s.tool === wanted))
      if (!listed) throw new Error(`No persistent session "${name}" there (list_persistent_sessions lists them).`)
      await endPersistentSession(target, listed.tool, listed.name)
      return { ended: listed.name, tool: listed.tool }
    },
  },
  {
    name: 'run_command',
    title: 'Run a command and wait',
    description:
      'Types one command line into a terminal (the one given; on `server` one of its terminals, opened when needed; else the active local one or a new one) and waits: answers the state (done, waiting_for_input, full_screen, still_running, ended), exit code, seconds and output. In a persistent (tmux/screen) terminal the end is seen by the prompt coming back, without an exit code.',
    inputSchema: objectSchema(
      {
        command: textProp('The command line.'),
        terminal: terminalProp,
        server: serverProp,
        timeout_seconds: integerProp(`How long to wait (default ${RUN_WAIT_S}, at most ${RUN_WAIT_MOST_S}).`),
      },
      ['command'],
    ),
    annotations: { readOnlyHint: false, destructiveHint: true, openWorldHint: true },
    run: runCommand,
  },
  {
    name: 'send_to_terminal',
    title: 'Type into a terminal',
    description: 'Types text into a terminal as the user would (answers to questions, keys of a full-screen program), optionally followed by named keys; does not wait.',
    inputSchema: objectSchema(
      {
        terminal: terminalProp,
        text: textProp('The text to type.'),
        keys: {
          type: 'array',
          items: { type: 'string', enum: Object.keys(KEYS) },
          description: 'Keys typed after the text, in order.',
        },
        enter: booleanProp('Press Enter after the text and keys (default false).'),
      },
      ['terminal'],
    ),
    annotations: { readOnlyHint: false, destructiveHint: true, openWorldHint: true },
    run: async (args) => {
      const record = terminalByKey(requiredText(args, 'terminal'))
      if (record.status !== 'running') throw new Error(`Terminal ${record.key} is not running (${record.status}).`)
      const typed = typeof args.text === 'string' ? args.text : ''
      const keys = Array.isArray(args.keys) ? args.keys : []
      const unknown = keys.find((k) => typeof k !== 'string' || !(k in KEYS))
      if (unknown !== undefined) throw new Error(`Unknown key "${String(unknown)}".`)
      const data = typed + keys.map((k) => KEYS[k as string]).join('') + (boolean(args, 'enter', false) ? '\r' : '')
      if (!data) throw new Error('Nothing to type.')
      const manager = await loadTerminals()
      const secretPrompt = asksSecret(manager.cursorLine(record.key)?.before ?? '')
      manager.typeIntoTerminal(record.key, data)
      await audit(args, { kind: 'keys', terminal: auditTerminal(record), input: typed + keys.map((k) => `<${String(k)}>`).join('') + (boolean(args, 'enter', false) ? '<enter>' : ''), secretPrompt })
      return { terminal: record.key, typed: data.length }
    },
  },
  {
    name: 'read_terminal',
    title: 'Read a terminal',
    description: `The last lines of a terminal's screen and scrollback (default ${READ_LINES}).`,
    inputSchema: objectSchema({ terminal: terminalProp, lines: integerProp(`How many lines (default ${READ_LINES}, at most ${READ_LINES_MOST}).`) }, ['terminal']),
    annotations: readOnly,
    run: async (args) => {
      const record = terminalByKey(requiredText(args, 'terminal'))
      const lines = Math.min(READ_LINES_MOST, Math.max(1, integer(args, 'lines', READ_LINES)))
      const kept = keepEnd((await loadTerminals()).terminalText(record.key, lines) ?? '')
      return { terminal: record.key, status: record.status, text: kept.text, truncated: kept.truncated }
    },
  },
  {
    name: 'close_terminal',
    title: 'Close a terminal',
    description: 'Closes a terminal and ends its shell (a persistent session goes on running).',
    inputSchema: objectSchema({ terminal: terminalProp }, ['terminal']),
    annotations: destructive,
    run: async (args) => {
      const record = terminalByKey(requiredText(args, 'terminal'))
      ;(await loadTerminals()).closeTerminal(record.key)
      return { closed: record.key }
    },
  },
]
