// The bulk connections dialog's rules: the typed lines parsed into servers with their problems,
// the lines made from Bitvise profiles, and which profile a line stands for.
import type { SavedConnection } from '../store'

export interface BitviseProfileEntry {
  path: string
  name: string
  host: string
  port: number
  user: string
  problem: string | null
}

export type LineProblem = 'server' | 'port' | 'user' | 'exists' | 'repeated' | null

export interface ParsedLine {
  number: number
  name: string
  user?: string
  host?: string
  port?: number
  problem: LineProblem
}

const ADDRESS = /^(?:([^@\s]+)@)?([A-Za-z0-9._-]+|\[[0-9a-fA-F:]+\])(?::(\d{1,5}))?$/

export function parseLines(
  text: string,
  defaultUser: string,
  profiles: readonly BitviseProfileEntry[],
  saved: readonly SavedConnection[],
): ParsedLine[] {
  const out: ParsedLine[] = []
  const seen = new Set<string>()
  text.split(/\r?\n/).forEach((raw, index) => {
    const line = raw.trim()
    if (!line || line.startsWith('#')) return
    const words = line.split(/\s+/)
    const last = words[words.length - 1]
    const match = ADDRESS.exec(last)
    const isAddress = match !== null && /[@.:]/.test(last)
    const badProfile = profiles.some((p) => p.name === line && (!p.host || p.problem))
    if (!isAddress || badProfile) {
      out.push({ number: index + 1, name: line, problem: 'server' })
      return
    }
    const host = match[2].replace(/^\[|\]$/g, '')
    const port = match[3] ? Number(match[3]) : 22
    const user = match[1] ?? defaultUser.trim()
    const name = words.slice(0, -1).join(' ') || host
    let problem: LineProblem = null
    if (port < 1 || port > 65535) problem = 'port'
    else if (!user) problem = 'user'
    else if (saved.some((c) => c.host.toLowerCase() === host.toLowerCase() && c.user === user && (c.port || 22) === port))
      problem = 'exists'
    else if (seen.has(`${user}@${host.toLowerCase()}:${port}`)) problem = 'repeated'
    seen.add(`${user}@${host.toLowerCase()}:${port}`)
    out.push({ number: index + 1, name, user: user || undefined, host, port, problem })
  })
  return out
}

export function lineAddress(line: ParsedLine): string {
  return (line.user ? line.user + '@' : '') + (line.host ?? '') + (line.port && line.port !== 22 ? ':' + line.port : '')
}

export function profileLine(p: BitviseProfileEntry): string {
  if (!p.host || p.problem) return p.name
  const host = p.host.includes(':') ? `[${p.host}]` : p.host
  return `${p.name} ${p.user ? p.user + '@' : ''}${host}:${p.port}`
}

export function matchingProfile(line: ParsedLine, profiles: readonly BitviseProfileEntry[]): BitviseProfileEntry | undefined {
  return profiles.find(
    (p) =>
      !p.problem &&
      p.name === line.name &&
      p.host.toLowerCase() === (line.host ?? '').toLowerCase() &&
      p.port === line.port &&
      p.user === line.user,
  )
}

// The name of a key made for the bridge: "uvo-bitvise-" and the time in base 36.
export const bridgeKeyName = (now = Date.now()) => 'uvo-bitvise-' + now.toString(36)
