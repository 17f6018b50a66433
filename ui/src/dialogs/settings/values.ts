// The settings dialog's rules, free of components: pending changes, the display text of values,
// reading typed numbers and list items, the search, and the shell profiles' argument lines.
import type { JsonObject, JsonValue } from '../../settings/jsonc'
import type { Control, SettingEntry } from './entries'

export type Translate = (key: string, values?: Record<string, unknown>) => string

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b)

// A change equal to the stored value is no change at all.
export function withChange(pending: JsonObject, stored: JsonObject, key: string, value: JsonValue): JsonObject {
  const next = { ...pending }
  if (same(value, stored[key])) delete next[key]
  else next[key] = value
  return next
}

export function differsFromDefault(value: unknown, defaultValue: unknown): boolean {
  return !same(value, defaultValue)
}

function decimalsOf(step: number): number {
  const text = String(step)
  const point = text.indexOf('.')
  return point < 0 ? 0 : text.length - point - 1
}

// Rounded to the step's decimals (halves upwards), then clamped into the range.
export function settleNumber(value: number, control: Extract<Control, { type: 'number' }>): number {
  const factor = 10 ** decimalsOf(control.step ?? 1)
  const rounded = Math.floor(value * factor + 0.5 + 1e-9) / factor
  return Math.min(control.max, Math.max(control.min, rounded))
}

export interface NumberSymbols {
  group: string
  decimal: string
}

export function numberSymbols(language: string): NumberSymbols {
  const parts = new Intl.NumberFormat(language).formatToParts(12345.6)
  return {
    group: parts.find((p) => p.type === 'group')?.value ?? ',',
    decimal: parts.find((p) => p.type === 'decimal')?.value ?? '.',
  }
}

// Reads a typed number in the interface language's format; null when it cannot be read.
export function readTypedNumber(typed: string, fractions: boolean, symbols: NumberSymbols): number | null {
  let text = typed.replace(/\s/g, '')
  if (!text) return null
  // "1.5" typed where "." groups digits still means one and a half when fractions are allowed.
  if (!(fractions && symbols.group === '.' && !text.includes(symbols.decimal))) {
    text = text.split(symbols.group).join('').split(symbols.decimal).join('.')
  }
  if (!/^[-+]?(\d+\.?\d*|\.\d+)$/.test(text)) return null
  const n = Number(text)
  return Number.isFinite(n) ? n : null
}

export function formatSettingNumber(n: number, language: string): string {
  return new Intl.NumberFormat(language, { maximumFractionDigits: 2 }).format(n)
}

// Pieces typed into a list input, added to the list.
export function addListItems(list: JsonValue[], typed: string, numbers: boolean): JsonValue[] {
  const pieces = typed.split(',').map((p) => p.trim()).filter(Boolean)
  const out = [...list]
  for (const piece of pieces) {
    let item: JsonValue = piece
    if (numbers) {
      const n = Number(piece)
      if (!Number.isFinite(n)) continue
      item = Math.round(n)
      if (item < 1) continue
    }
    if (!out.some((x) => same(x, item))) out.push(item)
  }
  if (numbers) out.sort((a, b) => Number(a) - Number(b))
  return out
}

export interface ProfileLike {
  name?: unknown
  program?: unknown
  args?: unknown
  cwd?: unknown
}

export function profileLabel(value: string, profiles: { id: string; name: string }[], t: Translate): string {
  if (value.startsWith('custom:')) return value.slice('custom:'.length)
  return profiles.find((p) => p.id === value)?.name ?? value
}

// The display text of a value, as the default line shows it.
export function displayValue(
  entry: SettingEntry,
  value: unknown,
  t: Translate,
  language: string,
  context: { profiles?: { id: string; name: string }[]; defaultProfile?: string | null } = {},
): string {
  const c = entry.control
  switch (c.type) {
    case 'bool':
      return t(value ? 'set.on' : 'set.off')
    case 'select': {
      const option = c.options.find((o) => same(o.value, value))
      if (!option) return String(value)
      return option.key ? t(option.label) : option.label
    }
    case 'number': {
      const n = Number(value)
      if (n === 0 && c.zeroLabel) return `0 (${t(c.zeroLabel)})`
      const unit = c.unit ? ` ${c.unit.startsWith('set.') ? t(c.unit) : c.unit}` : ''
      return formatSettingNumber(n, language) + unit
    }
    case 'list':
      return Array.isArray(value) && value.length ? value.join(', ') : t('set.list.empty')
    case 'terminalProfile': {
      const text = typeof value === 'string' ? value : ''
      if (!text) return t('set.terminal_profile.auto', { name: context.defaultProfile ?? '…' })
      return profileLabel(text, context.profiles ?? [], t)
    }
    case 'profiles': {
      const names = Array.isArray(value)
        ? value.map((p) => String((p as ProfileLike)?.name ?? '')).filter(Boolean)
        : []
      return names.length ? names.join(', ') : t('set.profiles.empty')
    }
    case 'font':
      if ((value === '' || value === null || value === undefined) && c.empty) return t(c.empty)
      return String(value ?? '')
    default:
      return String(value ?? '')
  }
}

// Text compared without accents and case, on both sides.
export function foldForSearch(text: string): string {
  return text.normalize('NFD').replace(/\p{M}/gu, '').toLowerCase()
}

export function entryMatches(entry: SettingEntry, query: string, t: Translate): boolean {
  const q = foldForSearch(query.trim())
  if (!q) return true
  const parts = [t(`set.${entry.key}`), entry.desc ? t(`set.${entry.key}.desc`) : '', entry.key, t(`set.section.${entry.section}`)]
  return foldForSearch(parts.join(' ')).includes(q)
}

// The three sizes that Ctrl+wheel changes, with their zoom companions.
export const zoomCompanions: Record<string, string> = {
  font_size: 'font_zoom',
  tree_font_size: 'tree_font_zoom',
  tab_font_size: 'tab_font_zoom',
}

export function zoomedSize(size: number, zoom: number): number {
  return Math.min(72, Math.max(8, size + zoom))
}

// A profile's arguments as one line: arguments holding a blank are quoted.
export function joinArgs(args: unknown): string {
  if (!Array.isArray(args)) return ''
  return args.map((a) => (/\s/.test(String(a)) ? `"${String(a)}"` : String(a))).join(' ')
}

export function splitArgs(line: string): string[] {
  const out: string[] = []
  const pattern = /"([^"]*)"|'([^']*)'|(\S+)/g
  for (const m of line.matchAll(pattern)) out.push(m[1] ?? m[2] ?? m[3])
  return out
}
