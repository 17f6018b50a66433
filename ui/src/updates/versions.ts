// Version order of the update offers: parts split at "." and "-", each the number it begins with.
export function compareVersions(a: string, b: string): number {
  const parts = (v: string) => v.split(/[.-]/).map((p) => Number(/^\d*/.exec(p)?.[0] || 0))
  const x = parts(a)
  const y = parts(b)
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    const d = (x[i] ?? 0) - (y[i] ?? 0)
    if (d !== 0) return d < 0 ? -1 : 1
  }
  return 0
}

export interface UpdateInfo {
  version: string
  currentVersion: string
  notes: string | null
  minVersion: string | null
}

export function isMandatoryUpdate(info: UpdateInfo, current: string): boolean {
  return typeof info.minVersion === 'string' && compareVersions(current, info.minVersion) < 0
}
