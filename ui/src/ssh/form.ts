// The connection dialog's rules that do not need the page: reading "user@server:port" typed into
// the server field, whether the form can be saved, and the entry it saves.
import type { SavedConnection } from './store'

export const CONNECTION_COLORS = ['#e5534b', '#e8a33d', '#4fbf86', '#4a9eff', '#d36fd1', '#8b949e'] as const

const SERVER_FIELD = /^\s*(?:([^@\s]+)@)?([^:\s]+)(?::(\d+))?\s*$/

// The user, host and port of a server field, or null when the text is not of that form.
export function splitServerField(text: string): { user?: string; host: string; port?: number } | null {
  const match = SERVER_FIELD.exec(text)
  if (!match) return null
  const [, user, host, port] = match
  return { ...(user !== undefined ? { user } : {}), host: host!, ...(port !== undefined ? { port: Number(port) } : {}) }
}

// Lays what the server field says over the form.
export function applyServerField(form: SavedConnection): void {
  const split = splitServerField(form.host)
  if (!split) return
  if (split.user !== undefined) form.user = split.user
  form.host = split.host
  if (split.port !== undefined) form.port = split.port
}

export function canSave(form: Pick<SavedConnection, 'host' | 'user'>): boolean {
  return form.host.trim() !== '' && form.user.trim() !== ''
}

// The entry saved from the form: host and user trimmed, the name falling back to the host.
export function entryFromForm(form: SavedConnection): SavedConnection {
  const host = form.host.trim()
  return { ...form, host, user: form.user.trim(), name: form.name.trim() || host }
}

// A colour from the file is used only when it is a plain hex colour.
export function safeColor(color: unknown): string | null {
  return typeof color === 'string' && /^#[0-9a-fA-F]{3,8}$/.test(color) ? color : null
}
