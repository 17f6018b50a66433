// The persistent-terminal dialog's target and the session calls it makes: the tmux and screen
// sessions of one server (by connection id) or of one local shell profile. Light enough to load
// with the window; the dialog itself is drawn by `PersistentTerminals`.
import { shallowRef } from 'vue'
import { backend } from '../backend'

export interface PersistTarget {
  connection: string | null
  profile: string | null
  folder: string | null
}

export interface PersistentSession {
  tool: 'tmux' | 'screen'
  name: string
  attached: boolean
  created: number | null
}

const SESSION_PREFIX = 'zizuziz_'

export const persistDialog = shallowRef<PersistTarget | null>(null)

/** Opens the dialog for a server's sessions (`connection`) or a local profile's (`profile`). */
export function openPersistentTerminals(connection: string | null, folder: string | null = null, profile: string | null = null): void {
  persistDialog.value = { connection, profile, folder }
}

export async function persistentTools(target: PersistTarget): Promise<('tmux' | 'screen')[]> {
  const tools = (await (target.connection
    ? backend.sshMultiplexers(target.connection)
    : backend.terminalLocalMultiplexers(target.profile))) as string[] | null
  return (tools ?? []).filter((tool): tool is 'tmux' | 'screen' => tool === 'tmux' || tool === 'screen')
}

export async function persistentSessions(target: PersistTarget): Promise<PersistentSession[]> {
  const list = (await (target.connection
    ? backend.sshPersistentSessions(target.connection)
    : backend.terminalLocalSessions(target.profile))) as PersistentSession[] | null
  return list ?? []
}

export async function endPersistentSession(target: PersistTarget, tool: string, name: string): Promise<void> {
  if (target.connection) await backend.sshPersistentEnd(target.connection, tool, name)
  else await backend.terminalLocalEnd(target.profile, tool, name)
}

export async function capturePersistentSession(target: PersistTarget, tool: string, name: string, lines: number): Promise<string> {
  const text = await (target.connection
    ? backend.sshPersistentCapture(target.connection, tool, name, lines)
    : backend.terminalLocalCapture(target.profile, tool, name, lines))
  return typeof text === 'string' ? text : ''
}

/**
 * The full name the back end gives a session asked for by `name` (the same rules: trimmed, the
 * prefix dropped once, other characters than letters, digits, "_" and "-" made "-", "-" trimmed,
 * 1 to 64 left), so that a name given by hand finds its session in a listing; null for no name.
 */
export function persistentSessionName(name: string): string | null {
  let rest = name.trim()
  if (rest.startsWith(SESSION_PREFIX)) rest = rest.slice(SESSION_PREFIX.length)
  rest = Array.from(rest, (c) => (/[A-Za-z0-9_-]/.test(c) ? c : '-')).join('').replace(/^-+|-+$/g, '')
  return rest && rest.length <= 64 ? SESSION_PREFIX + rest : null
}

/** The name shown for a session: without the prefix every session of the editor carries. */
export function shortSessionName(name: string): string {
  return name.startsWith(SESSION_PREFIX) ? name.slice(SESSION_PREFIX.length) : name
}
