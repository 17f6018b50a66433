// The project's symbols for the palette's "symbols" and "classes" kinds, as the window's ready
// language servers answer "workspace/symbol".
import { readyLanguageClients, uriToPath } from '../../lsp'
import { localFolders, openPath } from '../../workbench/model'
import { fuzzyMatch } from './fuzzy'
import { relativeToFolders, type PaletteItem } from './items'
import type { SymbolKind } from './symbols'

const REQUEST_MS = 8_000
const LIMIT = 200
const CLASS_KINDS = new Set([5, 10, 11, 23])

const kindTable: Record<number, SymbolKind> = {
  2: 'class', 3: 'class', 4: 'class', 5: 'class', 23: 'class', 26: 'class',
  6: 'method', 9: 'method', 7: 'property', 8: 'property', 10: 'enum', 11: 'interface',
  12: 'function', 13: 'variable', 14: 'constant', 22: 'constant',
}

export interface SymbolAnswer {
  name?: unknown
  kind?: unknown
  containerName?: unknown
  location?: { uri?: unknown; range?: { start?: { line?: unknown; character?: unknown } } }
}

export interface SymbolClient {
  has(capability: string): boolean
  request(method: string, params: unknown, timeoutMs: number): Promise<unknown>
}

/** The rows of the servers' answers, in client then answer order, ranked by the query. */
export function symbolRows(answers: unknown[][], query: string, classesOnly: boolean, folders: readonly string[]): PaletteItem[] {
  const seen = new Set<string>()
  const rows: PaletteItem[] = []
  for (const answer of answers) {
    for (const symbol of answer as SymbolAnswer[]) {
      if (!symbol || typeof symbol.name !== 'string' || typeof symbol.location?.uri !== 'string') continue
      const kind = typeof symbol.kind === 'number' ? symbol.kind : 0
      if (classesOnly && !CLASS_KINDS.has(kind)) continue
      const path = uriToPath(symbol.location.uri)
      if (!path) continue
      const start = symbol.location.range?.start
      const line = (typeof start?.line === 'number' ? start.line : 0) + 1
      const col = (typeof start?.character === 'number' ? start.character : 0) + 1
      const key = `${path}\n${line}\n${symbol.name}`
      if (seen.has(key)) continue
      seen.add(key)
      const match = fuzzyMatch(query, symbol.name)
      const container = typeof symbol.containerName === 'string' ? symbol.containerName : ''
      rows.push({
        key: `symbol:${key}`,
        kind: 'action',
        label: symbol.name,
        detail: [container, relativeToFolders(path, folders)].filter(Boolean).join(' — '),
        symbol: kindTable[kind] ?? 'variable',
        score: match?.score ?? 0,
        marks: match?.marks ?? [],
        run: () => openPath(path, { line, col }),
      })
    }
  }
  // A stable sort: equal scores keep the servers' order.
  return rows.sort((a, b) => (b.score ?? 0) - (a.score ?? 0)).slice(0, LIMIT)
}

/** Asks every ready server that offers workspace symbols at once; a failing or slow one counts
 * as having none. */
export async function querySymbols(
  query: string,
  classesOnly: boolean,
  clients: readonly SymbolClient[] = readyLanguageClients(),
): Promise<PaletteItem[]> {
  if (!query.trim()) return []
  const asking = clients.filter((client) => client.has('workspaceSymbolProvider'))
  const answers = await Promise.all(
    asking.map((client) =>
      client.request('workspace/symbol', { query }, REQUEST_MS).then(
        (result) => (Array.isArray(result) ? result : []),
        () => [],
      ),
    ),
  )
  return symbolRows(answers, query, classesOnly, localFolders())
}
