// How sync times and devices read: relative ages ("just now", "5 minutes ago", "yesterday"), a
// device's line in the status view, the status bar item's tooltip, the counts of a preview and
// the strength of a new password.
import { plural, translate as t, uiLanguage } from '../i18n'
import type { DeviceStatus, SyncStatus } from './store'

type Unit = 'minute' | 'hour' | 'day'

// The age of `ms` from `now`: seconds to the nearest whole one, then the largest unit that fits.
function relative(ms: number, now: number, units: Unit[]): string {
  const seconds = Math.round((ms - now) / 1000)
  if (seconds > -45) return t('sync.justNow')
  const format = new Intl.RelativeTimeFormat(uiLanguage, { numeric: 'auto' })
  const size: Record<Unit, number> = { minute: 60, hour: 3600, day: 86_400 }
  const limit: Record<Unit, number> = { minute: -3600, hour: -86_400, day: -Infinity }
  const last = units[units.length - 1]
  const unit = units.find((u) => u === last || seconds > limit[u]) ?? last
  return format.format(Math.round(seconds / size[unit]), unit)
}

// In the dialog: "never" for 0, up to days.
export function whenText(ms: number, now = Date.now()): string {
  return ms ? relative(ms, now, ['minute', 'hour', 'day']) : t('sync.never')
}

const SYSTEMS: Record<string, string> = { windows: 'Windows', macos: 'macOS', linux: 'Linux' }

export function deviceLine(d: DeviceStatus, now = Date.now()): string {
  const line = `${SYSTEMS[d.os] ?? d.os} · Uvo Rudi ${d.app} · ${whenText(d.seen, now)}`
  return d.stale ? `${line} · ${t('sync.stale')}` : line
}

// The status bar item's tooltip and accessible name; its ages stop at hours.
export function statusItemText(s: SyncStatus, now = Date.now()): string {
  if (s.state === 'syncing') return t('status.sync.syncing')
  if (s.state === 'locked') return t('status.sync.locked')
  if (s.state === 'error') return t('status.sync.error', { detail: s.error ?? '' })
  const when = relative(s.last, now, ['minute', 'hour'])
  return s.error ? t('status.sync.okBut', { when, detail: s.error }) : t('status.sync.ok', { when })
}

// The choice differs from the status when the trimmed name does, or the sorted groups do.
export function choiceChanged(s: SyncStatus, groups: string[], name: string): boolean {
  const sorted = (list: string[]) => JSON.stringify([...list].sort())
  return name.trim() !== s.deviceName || sorted(groups) !== sorted(s.groups)
}

// One member of a preview ("1 key, 3 servers" style), the groups in the order given, zeros left
// out; empty when the member has nothing.
export function countsText(member: Record<string, number> | null | undefined, groups: readonly string[]): string {
  return groups
    .filter((g) => (member?.[g] ?? 0) !== 0)
    .map((g) => plural(member?.[g] ?? 0, `sync.count.${g}.one`, `sync.count.${g}.other`))
    .join(', ')
}

// 0 to 4, only to inform: the length rule is what stops a create. Letters, digits and word
// characters are the ASCII ones.
export function passwordScore(password: string): number {
  const checks = [
    password.length >= 8,
    password.length >= 12,
    /[a-z]/.test(password) && /[A-Z]/.test(password),
    /[0-9]/.test(password),
    /[^A-Za-z0-9_\s]/.test(password) || password.length >= 16,
  ]
  return Math.min(4, checks.filter(Boolean).length)
}
