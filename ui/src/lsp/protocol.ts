// The few pieces of the Language Server Protocol the editor needs, free of any editor or
// transport: file addresses, positions, and the shapes of completion items and definitions.
import type { Text } from '@codemirror/state'

export interface Position {
  line: number
  character: number
}
export interface Range {
  start: Position
  end: Position
}
export interface Location {
  uri: string
  range: Range
}

/** A local path as a "file://" address, each segment percent-encoded. A byte of the name that is
 *  not UTF-8 (carried as a lone surrogate U+DC80 + byte) is encoded as itself. */
export function pathToUri(path: string): string {
  return 'file://' + path.split('/').map(encodeSegment).join('/')
}

function encodeSegment(segment: string): string {
  return segment.replace(/[\uD800-\uDBFF][\uDC00-\uDFFF]|[\uD800-\uDFFF]|[^\uD800-\uDFFF]+/g, (part) => {
    const code = part.charCodeAt(0)
    if (part.length > 1 || code < 0xd800 || code > 0xdfff) return encodeURIComponent(part)
    return code >= 0xdc80 && code <= 0xdcff ? `%${(code - 0xdc00).toString(16).toUpperCase()}` : '%EF%BF%BD'
  })
}

/** A "file://" address as a local path (percent-decoded); any other address gives null. */
export function uriToPath(uri: string): string | null {
  const match = /^file:\/\/([^/]*)(\/.*)?$/i.exec(uri)
  if (!match) return null
  let path: string
  try {
    path = decodeURIComponent(match[2] ?? '/')
  } catch {
    return null
  }
  // A host other than this machine names a network path.
  const host = match[1]
  if (host && host.toLowerCase() !== 'localhost') return `//${host}${path}`
  return path
}

/** The document offset of an LSP position (UTF-16 units within the line), kept inside the text. */
export function offsetOf(doc: Text, position: Position): number {
  if (position.line >= doc.lines) return doc.length
  const line = doc.line(Math.max(0, position.line) + 1)
  return Math.min(line.to, line.from + Math.max(0, position.character))
}

export function positionOf(doc: Text, offset: number): Position {
  const line = doc.lineAt(offset)
  return { line: line.number - 1, character: offset - line.from }
}

/** The places a definition request answered: Location, Location[] or LocationLink[]. */
export function definitionPlaces(result: unknown): Location[] {
  const list = Array.isArray(result) ? result : result ? [result] : []
  const places: Location[] = []
  for (const item of list as Record<string, unknown>[]) {
    if (!item || typeof item !== 'object') continue
    if (typeof item.targetUri === 'string') {
      const range = (item.targetSelectionRange ?? item.targetRange) as Range | undefined
      if (range) places.push({ uri: item.targetUri, range })
    } else if (typeof item.uri === 'string' && item.range) {
      places.push({ uri: item.uri, range: item.range as Range })
    }
  }
  return places
}

export interface CompletionItem {
  label: string
  kind?: number
  detail?: string
  sortText?: string
  filterText?: string
  insertText?: string
  insertTextFormat?: number
  textEdit?: { newText: string; range?: Range; insert?: Range; replace?: Range }
}

// LSP CompletionItemKind → the editor's completion types (its icons).
const kinds: Record<number, string> = {
  2: 'method', 3: 'function', 4: 'function', 5: 'property', 6: 'variable', 7: 'class', 8: 'interface',
  9: 'namespace', 10: 'property', 12: 'constant', 13: 'enum', 14: 'keyword', 15: 'text', 20: 'constant',
  21: 'constant', 22: 'type', 25: 'type',
}
export function completionType(kind: number | undefined): string | undefined {
  return kind === undefined ? undefined : kinds[kind]
}

/** The items of a completion answer (a list, or {items}). */
export function completionItems(result: unknown): CompletionItem[] {
  const list = Array.isArray(result) ? result : (result as { items?: unknown } | null)?.items
  return Array.isArray(list) ? list.filter((item): item is CompletionItem => typeof item?.label === 'string') : []
}

/** What accepting an item inserts: the edit's text, else insertText, else the label; snippet
 * placeholders ("$1", "${2:name}") reduced to their default text. */
export function insertionOf(item: CompletionItem): string {
  const text = item.textEdit?.newText ?? item.insertText ?? item.label
  if (item.insertTextFormat !== 2) return text
  return text.replace(/\$\{\d+:([^}]*)\}|\$\{\d+\}|\$\d+/g, (_, fallback) => fallback ?? '')
}

export interface Diagnostic {
  range: Range
  severity?: number
  message: string
  source?: string
}

export function severityName(severity: number | undefined): 'error' | 'warning' | 'info' | 'hint' {
  return severity === 2 ? 'warning' : severity === 3 ? 'info' : severity === 4 ? 'hint' : 'error'
}
