// A stand-in for the terminal manager in the runner's unit tests: one terminal whose "shell"
// answers each typed command from a script of the test after a delay, prints a prompt again and
// reports the exit code as the editor's shell integration does. Screens, marks and output
// notifications behave like the manager's, so the runner reads it as it reads a real terminal.
import { reactive, ref } from 'vue'
import type { TerminalRecord } from '../terminal/state'

export const PROMPT = 'me@box:~$ '

/** What a typed command does: its output and code after `ms`; `hang` leaves it running. */
export interface Reply {
  output?: string
  code?: number | null
  ms?: number
  hang?: boolean
}

interface Marker {
  line: number
  isDisposed: boolean
  dispose(): void
}

export const fake = {
  terminals: reactive<TerminalRecord[]>([]),
  activeTerminalKey: ref<string | null>(null),
  rows: [] as string[],
  typed: [] as string[],
  exit: { rudi: null as number | null, seq: 0, integrated: true },
  answer: (_command: string): Reply => ({}),
  listeners: new Set<() => void>(),
}

function write(rows: string[]): void {
  fake.rows.push(...rows)
  fake.listeners.forEach((l) => l())
}

/** Ends the command in front with this output and code, and shows the prompt again. */
export function finishCommand(output = '', code: number | null = 0): void {
  if (code !== null) fake.exit = { ...fake.exit, rudi: code, seq: fake.exit.seq + 1 }
  write([...(output ? output.split('\n') : []), PROMPT])
}

/** A new terminal at its prompt; `answer` plays the shell. */
export function resetFake(answer: (command: string) => Reply): string {
  fake.terminals.splice(0)
  fake.terminals.push({
    key: 't1', name: 'Bash', customTitle: null, status: 'running', group: 1, exitCode: null, cwd: null,
    kind: 'bash', pathStyle: 'unix', options: {},
  })
  fake.activeTerminalKey.value = 't1'
  fake.rows = [PROMPT]
  fake.typed = []
  fake.exit = { rudi: null, seq: 0, integrated: true }
  fake.answer = answer
  fake.listeners.clear()
  return 't1'
}

const cursorRow = () => fake.rows.length - 1

export const fakeManager = {
  terminals: fake.terminals,
  activeTerminalKey: fake.activeTerminalKey,
  terminalTitle: (r: TerminalRecord) => r.customTitle ?? r.name,
  cursorLine: (key: string) => {
    if (!fake.terminals.some((t) => t.key === key)) return undefined
    return { before: fake.rows[cursorRow()], abs: cursorRow(), alternate: false, above: fake.rows[cursorRow() - 1] ?? '' }
  },
  exitState: () => ({ ...fake.exit }),
  forgetIntegration: () => (fake.exit = { ...fake.exit, integrated: false }),
  focusTerminal: () => undefined,
  openTerminal: async () => 't1',
  markCursor: (): Marker => {
    const m: Marker = { line: cursorRow(), isDisposed: false, dispose: () => (m.isDisposed = true) }
    return m
  },
  readBetweenMarks: (_key: string, start: Marker | undefined, end: Marker | undefined, drop: number) => {
    const to = end && !end.isDisposed ? end.line : cursorRow()
    const lines = fake.rows.slice(start?.line ?? 0, to).slice(start ? drop : 0)
    while (lines.length && lines[lines.length - 1] === '') lines.pop()
    return { text: lines.join('\n'), cut: !start }
  },
  typeCommand: (_key: string, text: string) => {
    fake.typed.push(text)
    fake.rows[cursorRow()] += text
    const reply = fake.answer(text)
    if (reply.hang) return
    setTimeout(() => finishCommand(reply.output ?? '', reply.code === undefined ? 0 : reply.code), reply.ms ?? 50)
  },
  onTerminalOutput: async (_key: string, handler: () => void) => {
    fake.listeners.add(handler)
    return () => fake.listeners.delete(handler)
  },
  onTerminalResize: () => () => undefined,
}
