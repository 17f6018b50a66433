// The status bar's texts, free of components: encodings, sizes, paths, selections, durations.
type Translate = (key: string, values?: Record<string, unknown>) => string
type Plural = (count: number, one: string, other: string, values?: Record<string, unknown>) => string

export interface EncodingRow {
  encoding: string
  bom: boolean
  label: string
}

export const encodingRows: readonly EncodingRow[] = [
  { encoding: 'utf-8', bom: false, label: 'UTF-8' },
  { encoding: 'utf-8', bom: true, label: 'UTF-8 com BOM' },
  { encoding: 'utf-16le', bom: true, label: 'UTF-16 LE' },
  { encoding: 'utf-16be', bom: true, label: 'UTF-16 BE' },
  { encoding: 'windows-1252', bom: false, label: 'Windows-1252' },
  { encoding: 'iso-8859-1', bom: false, label: 'ISO-8859-1' },
  { encoding: 'iso-8859-15', bom: false, label: 'ISO-8859-15' },
]

// The encodings a file can be read again in: the first row of each.
export const reopenEncodings: readonly EncodingRow[] = encodingRows.filter(
  (row, i) => encodingRows.findIndex((r) => r.encoding === row.encoding) === i,
)

export function encodingLabel(encoding: string, bom: boolean): string {
  const exact = encodingRows.find((r) => r.encoding === encoding && r.bom === bom)
  if (exact) return exact.label
  if (encoding !== 'utf-8') {
    const any = encodingRows.find((r) => r.encoding === encoding)
    if (any) return any.label
  }
  return encoding.toUpperCase()
}

const KB = 1024
const MB = KB * 1024
const GB = MB * 1024

export function sizeText(bytes: number, language: string): string {
  const fmt = (n: number, digits: number) =>
    new Intl.NumberFormat(language, { minimumFractionDigits: digits, maximumFractionDigits: digits }).format(n)
  if (bytes >= GB) return `${fmt(bytes / GB, 2)} GB`
  if (bytes >= MB) return `${fmt(bytes / MB, 1)} MB`
  if (bytes >= KB) return `${fmt(bytes / KB, 1)} KB`
  return `${new Intl.NumberFormat(language).format(bytes)} B`
}

export function durationText(ms: number, language: string): string {
  const n = ms < 10 ? new Intl.NumberFormat(language, { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(ms) : new Intl.NumberFormat(language).format(Math.round(ms))
  return `${n} ms`
}

// The path of the active document as pieces; a project folder that holds it shows by its name.
// Paths are compared as they are written: on this platform two names differing in case are two.
export function pathPieces(path: string, folders: readonly string[]): string[] {
  for (const folder of folders) {
    const f = folder.replace(/[/\\]+$/, '')
    if (!f || f.startsWith('ssh://')) continue
    if (path === f || path.startsWith(f + '/') || path.startsWith(f + '\\')) {
      const name = f.split(/[/\\]/).filter(Boolean).pop() ?? f
      return [name, ...path.slice(f.length).split(/[/\\]/).filter(Boolean)]
    }
  }
  return path.split(/[/\\]/).filter(Boolean)
}

export interface SelectionInfo {
  selections: number
  selected: number
  selectedLines: number
}

export function selectionText(info: SelectionInfo, plural: Plural): string {
  const parts: string[] = []
  if (info.selections > 1) parts.push(plural(info.selections, 'status.cursors.one', 'status.cursors.other'))
  if (info.selected > 0) {
    parts.push(plural(info.selectedLines, 'status.selLines.one', 'status.selLines.other'))
    parts.push(plural(info.selected, 'status.chars.one', 'status.chars.other'))
  }
  return parts.join(', ')
}

export interface LargeStatus {
  complete: boolean
  scannedBytes: number
  totalBytes: number
  knownLines: number
  lineCount?: number | null
}

export function largeLinesText(status: LargeStatus | null | undefined, t: Translate, plural: Plural): string {
  if (!status) return ''
  if (!status.complete) {
    const pct = status.totalBytes === 0 ? 100 : Math.floor((status.scannedBytes * 100) / status.totalBytes)
    return t('status.indexing', { pct, lines: plural(status.knownLines, 'status.lines.one', 'status.lines.other') })
  }
  return plural(status.lineCount ?? 0, 'status.lines.one', 'status.lines.other')
}
