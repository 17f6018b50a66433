// The language servers that installed packages declare. A package's manifest ("package.json")
// lists them under "servers":
//   {"id": "clangd", "languages": ["cpp"], "command": ["${package}/bin/clangd", "--log=error"],
//    "languageIds": {"c": "c", "h": "c"}, "initializationOptions": {...}}
// "languages" are the editor's language ids; "languageIds" maps a file extension or an editor
// language to the protocol's language id. "${package}", "${runtime}", "${storage}" and
// "${node}" stand for the package's folders and the node program. Another package may add to a
// server under "contributes": {"server": "<package>/<server>" or "<server>", "languages": [...],
// "languageIds": {...}, "initializationOptions": {...}}.

export interface InstalledPackage {
  id: string
  dir: string
  runtime: string
  storage: string
  version: unknown
  manifest: unknown
  entry: unknown
}

export interface ServerDefinition {
  key: string // package id and server id
  packageId: string
  program: string
  args: string[]
  languages: string[]
  languageIds: Record<string, string>
  initializationOptions: unknown
}

export interface Placeholders {
  package: string
  runtime: string
  storage: string
  node: string
}

function fill(value: unknown, places: Placeholders): unknown {
  if (typeof value === 'string')
    return value.replace(/\$\{(package|runtime|storage|node)\}/g, (_, name: keyof Placeholders) => places[name])
  if (Array.isArray(value)) return value.map((item) => fill(item, places))
  if (value && typeof value === 'object')
    return Object.fromEntries(Object.entries(value).map(([key, item]) => [key, fill(item, places)]))
  return value
}

const isStringList = (value: unknown): value is string[] =>
  Array.isArray(value) && value.every((item) => typeof item === 'string')

/** The servers of the enabled packages; an entry without a command or languages is skipped. */
export function serverDefinitions(packages: InstalledPackage[], disabled: string[], node: string | null): ServerDefinition[] {
  const definitions: ServerDefinition[] = []
  for (const pkg of packages) {
    if (disabled.includes(pkg.id)) continue
    const servers = (pkg.manifest as { servers?: unknown } | null)?.servers
    if (!Array.isArray(servers)) continue
    const places = { package: pkg.dir, runtime: pkg.runtime, storage: pkg.storage, node: node ?? 'node' }
    for (const server of servers as Record<string, unknown>[]) {
      const command = fill(server?.command, places)
      if (!isStringList(command) || command.length === 0 || !isStringList(server.languages)) continue
      const program = command[0] === 'node' ? places.node : command[0]
      definitions.push({
        key: `${pkg.id}/${typeof server.id === 'string' ? server.id : definitions.length}`,
        packageId: pkg.id,
        program,
        args: command.slice(1),
        languages: server.languages,
        languageIds: (server.languageIds && typeof server.languageIds === 'object' ? server.languageIds : {}) as Record<string, string>,
        initializationOptions: fill(server.initializationOptions ?? null, places),
      })
    }
  }
  for (const pkg of packages) if (!disabled.includes(pkg.id)) applyContributions(pkg, definitions, node)
  return definitions
}

// Objects merge key by key, the addition winning; anything else is replaced by the addition.
function merged(base: unknown, addition: unknown): unknown {
  const isRecord = (value: unknown): value is Record<string, unknown> => !!value && typeof value === 'object' && !Array.isArray(value)
  if (!isRecord(base) || !isRecord(addition)) return addition
  const out: Record<string, unknown> = { ...base }
  for (const [key, value] of Object.entries(addition)) out[key] = merged(base[key], value)
  return out
}

function applyContributions(pkg: InstalledPackage, definitions: ServerDefinition[], node: string | null): void {
  const given = (pkg.manifest as { contributes?: unknown } | null)?.contributes
  const list = Array.isArray(given) ? given : given ? [given] : []
  const places = { package: pkg.dir, runtime: pkg.runtime, storage: pkg.storage, node: node ?? 'node' }
  for (const item of list as Record<string, unknown>[]) {
    const target = item?.server
    if (typeof target !== 'string') continue
    for (const definition of definitions) {
      if (definition.key !== target && definition.key.slice(definition.packageId.length + 1) !== target) continue
      if (isStringList(item.languages))
        definition.languages = [...definition.languages, ...item.languages.filter((id) => !definition.languages.includes(id))]
      if (item.languageIds && typeof item.languageIds === 'object' && !Array.isArray(item.languageIds))
        definition.languageIds = { ...definition.languageIds, ...(item.languageIds as Record<string, string>) }
      if (item.initializationOptions !== undefined)
        definition.initializationOptions = merged(definition.initializationOptions, fill(item.initializationOptions, places))
    }
  }
}

/** Whether a server uses node (so node discovery is needed first). */
export function needsNode(packages: InstalledPackage[]): boolean {
  return packages.some((pkg) => JSON.stringify((pkg.manifest as { servers?: unknown } | null)?.servers ?? []).includes('node'))
}

/** The protocol's language id of a file: by extension, then by editor language, then the
 * editor language itself ("c" for C sources the editor shows as C++, and for ".h" headers
 * unless the project's headers are C++). */
export function protocolLanguage(definition: ServerDefinition, path: string, language: string, cppHeaders = false): string {
  const extension = /\.([^./]+)$/.exec(path)?.[1] ?? ''
  const mapped = definition.languageIds[extension] ?? definition.languageIds[language]
  if (mapped) return mapped
  if (language === 'cpp' && (extension === 'c' || (extension === 'h' && !cppHeaders))) return 'c'
  return language
}
