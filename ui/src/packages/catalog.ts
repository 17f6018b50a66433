// What the packages dialog reads of a catalogue entry and an installed package, free of the
// bridge: texts in the interface language, version order, the "requires" check, and which
// dependencies an install has to bring first.
import type { InstalledPackage } from '../lsp/definitions'

export type CatalogEntry = Record<string, unknown> & { id: string }

/** A name or description: a text, or texts by interface language ("en", "pt-BR"). */
export function localText(value: unknown, language: string): string {
  if (typeof value === 'string') return value
  if (value && typeof value === 'object') {
    const texts = value as Record<string, unknown>
    const found = texts[language] ?? texts.en ?? Object.values(texts).find((text) => typeof text === 'string')
    if (typeof found === 'string') return found
  }
  return ''
}

/** The catalogue's entries that carry an id; the first of two with the same id counts. */
export function catalogEntries(catalog: unknown): CatalogEntry[] {
  const list = (catalog as { packages?: unknown } | null)?.packages
  if (!Array.isArray(list)) return []
  const seen = new Set<string>()
  const entries: CatalogEntry[] = []
  for (const item of list) {
    if (!item || typeof item !== 'object' || typeof (item as { id?: unknown }).id !== 'string') continue
    const entry = item as CatalogEntry
    if (seen.has(entry.id)) continue
    seen.add(entry.id)
    entries.push(entry)
  }
  return entries
}

export function versionOf(entry: unknown): string {
  const version = (entry as { version?: unknown } | null)?.version
  return typeof version === 'string' ? version : '0'
}

/** Orders two version texts by their numeric parts ("1.10" after "1.9"); a part that is not a
 * number compares as text. */
export function compareVersions(a: string, b: string): number {
  const left = a.trim().replace(/^v/i, '').split(/[.+-]/)
  const right = b.trim().replace(/^v/i, '').split(/[.+-]/)
  for (let i = 0; i < Math.max(left.length, right.length); i += 1) {
    const x = left[i] ?? '0'
    const y = right[i] ?? '0'
    const nx = /^\d+$/.test(x) ? Number(x) : NaN
    const ny = /^\d+$/.test(y) ? Number(y) : NaN
    const order = !Number.isNaN(nx) && !Number.isNaN(ny) ? nx - ny : x < y ? -1 : x > y ? 1 : 0
    if (order !== 0) return order < 0 ? -1 : 1
  }
  return 0
}

/** True when the catalogue offers a newer version than the installed one. */
export function hasUpdate(installed: InstalledPackage | undefined, entry: CatalogEntry | undefined): boolean {
  if (!installed || !entry) return false
  const have = typeof installed.version === 'string' ? installed.version : '0'
  return compareVersions(versionOf(entry), have) > 0
}

/** The minimum version a "requires" member asks for ("1.2" or ">=1.2"), or null. */
export function minimumOf(requirement: unknown): string | null {
  if (typeof requirement !== 'string' || !requirement.trim()) return null
  return requirement.trim().replace(/^>=\s*/, '')
}

export interface Unmet {
  what: 'app' | 'node'
  needed: string
  have: string | null
}

/** What of the entry's "requires" this editor and this node do not meet. */
export function unmetRequirements(entry: CatalogEntry, appVersion: string, nodeVersion: string | null): Unmet[] {
  const requires = (entry.requires ?? {}) as Record<string, unknown>
  const unmet: Unmet[] = []
  const app = minimumOf(requires.app)
  if (app && compareVersions(appVersion, app) < 0) unmet.push({ what: 'app', needed: app, have: appVersion })
  const node = minimumOf(requires.node)
  if (node && (!nodeVersion || compareVersions(nodeVersion, node) < 0)) unmet.push({ what: 'node', needed: node, have: nodeVersion })
  return unmet
}

/** The ids to install before `id`, deepest first: each of "depends" that is not installed or is
 * older than the catalogue's, each once, a cycle cut where it closes. */
export function installOrder(id: string, entries: CatalogEntry[], installed: InstalledPackage[]): string[] {
  const byId = new Map(entries.map((entry) => [entry.id, entry]))
  const have = new Map(installed.map((pkg) => [pkg.id, pkg]))
  const order: string[] = []
  const visiting = new Set<string>()
  const visit = (current: string) => {
    if (visiting.has(current) || order.includes(current)) return
    visiting.add(current)
    const depends = byId.get(current)?.depends
    if (Array.isArray(depends))
      for (const dep of depends) {
        if (typeof dep !== 'string') continue
        const pkg = have.get(dep)
        if (!pkg || hasUpdate(pkg, byId.get(dep))) visit(dep)
      }
    order.push(current)
  }
  visit(id)
  return order
}

/** A package's npm dependencies when its manifest lists any, else null. */
export function npmDependencies(pkg: InstalledPackage): Record<string, unknown> | null {
  const npm = (pkg.manifest as { npm?: unknown } | null)?.npm
  return npm && typeof npm === 'object' && !Array.isArray(npm) && Object.keys(npm).length ? (npm as Record<string, unknown>) : null
}
