// The agent tools the panel knows: whether each is installed (where, which version) and whether
// it is signed in, and as whom. Codex and Claude Rudi tell it themselves; for Gemini and
// Antigravity the back end reads what the tools leave on disk.
import { reactive } from 'vue'
import { backend } from '../backend'

export const KNOWN_TOOLS = ['claude', 'codex', 'gemini', 'agy'] as const
export type KnownTool = (typeof KNOWN_TOOLS)[number]

export interface SignIn {
  state: 'in' | 'out' | 'blocked' | 'unknown'
  method: string | null
  account: string | null
}

export interface ToolInfo {
  program: KnownTool
  installed: boolean
  path: string | null
  version: string | null
  signIn: SignIn | null
}

export const discovery = reactive({
  running: false,
  tools: [] as ToolInfo[],
})

const OUT: SignIn = { state: 'out', method: null, account: null }

/** Codex: "Logged in using <method>" in either output. */
export function codexSignIn(stdout: string, stderr: string): SignIn {
  const match = /Logged in using ([^\r\n]*)/.exec(`${stdout}\n${stderr}`)
  return match ? { state: 'in', method: match[1].trim() || null, account: null } : OUT
}

/** Claude Rudi: its status as JSON on standard output. */
export function claudeSignIn(stdout: string): SignIn {
  let status: Record<string, unknown>
  try {
    const parsed = JSON.parse(stdout) as unknown
    if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return { state: 'unknown', method: null, account: null }
    status = parsed as Record<string, unknown>
  } catch {
    return { state: 'unknown', method: null, account: null }
  }
  const text = (v: unknown) => (typeof v === 'string' && v ? v : null)
  const account = text(status.email) ?? text((status.account as Record<string, unknown> | undefined)?.email)
  const method = text(status.authMethod) ?? text(status.method)
  const signedIn = status.loggedIn === true || (status.loggedIn === undefined && !!account)
  return signedIn ? { state: 'in', method, account } : OUT
}

/** Gemini: no answer is signed out; the personal OAuth method is blocked. */
export function geminiSignIn(answer: unknown): SignIn {
  if (!answer || typeof answer !== 'object') return OUT
  const a = answer as { method?: unknown; account?: unknown }
  const method = typeof a.method === 'string' ? a.method : null
  const account = typeof a.account === 'string' ? a.account : null
  return { state: method === 'oauth-personal' ? 'blocked' : 'in', method, account }
}

/** Antigravity: the e-mail address it last signed in with. */
export function antigravitySignIn(answer: unknown): SignIn {
  return typeof answer === 'string' && answer ? { state: 'in', method: 'Google', account: answer } : OUT
}

async function signIn(program: KnownTool): Promise<SignIn> {
  try {
    if (program === 'gemini') return geminiSignIn(await backend.agentGeminiAuth())
    if (program === 'agy') return antigravitySignIn(await backend.agentAntigravityAuth())
    const args = program === 'codex' ? ['login', 'status'] : ['auth', 'status']
    const run = (await backend.agentCliRun(program, args)) as { stdout: string; stderr: string }
    return program === 'codex' ? codexSignIn(run.stdout, run.stderr) : claudeSignIn(run.stdout)
  } catch {
    return { state: 'unknown', method: null, account: null }
  }
}

/** Looks every known tool up, then asks the installed ones how they are signed in. */
export async function discoverTools(): Promise<void> {
  discovery.running = true
  try {
    discovery.tools = await Promise.all(
      KNOWN_TOOLS.map(async (program): Promise<ToolInfo> => {
        const found = (await backend.agentCliFind(program).catch(() => null)) as { path: string; version: string } | null
        if (!found) return { program, installed: false, path: null, version: null, signIn: null }
        return { program, installed: true, path: found.path, version: found.version || null, signIn: await signIn(program) }
      }),
    )
  } finally {
    discovery.running = false
  }
}

/** What a line of a followed Codex session log shows in the panel: a message's text or the name
 *  of a tool call; nothing for the other records. */
export function codexItemText(line: string): string | null {
  let record: { type?: unknown; payload?: Record<string, unknown> }
  try {
    record = JSON.parse(line) as typeof record
  } catch {
    return null
  }
  const payload = record?.payload
  if (!payload || typeof payload !== 'object') return null
  if (payload.type === 'message') {
    const parts = Array.isArray(payload.content) ? (payload.content as { text?: unknown }[]) : []
    const text = parts.map((p) => (typeof p?.text === 'string' ? p.text : '')).join('').trim()
    return text ? `${payload.role === 'user' ? '> ' : ''}${text}` : null
  }
  if (payload.type === 'function_call' && typeof payload.name === 'string') return `[${payload.name}]`
  return null
}

function windowText(minutes: number): string {
  if (minutes % 1440 === 0) return `${minutes / 1440} d`
  if (minutes % 60 === 0) return `${minutes / 60} h`
  return `${minutes} min`
}

/** Codex's rate limits as the panel shows them: the used share of each limit window. */
export function limitsText(limits: unknown): string {
  if (!limits || typeof limits !== 'object') return ''
  const parts: string[] = []
  for (const key of ['primary', 'secondary']) {
    const window = (limits as Record<string, { used_percent?: unknown; window_minutes?: unknown } | undefined>)[key]
    if (typeof window?.used_percent !== 'number') continue
    const span = typeof window.window_minutes === 'number' ? `${windowText(window.window_minutes)}: ` : ''
    parts.push(`${span}${Math.round(window.used_percent)} %`)
  }
  return parts.join(' · ')
}
