// The language servers that installed packages declare. A package's manifest ("package.json")
// lists them under "servers":
//   {"id": "clangd", "languages": ["cpp"], "command": ["${package}/bin/clangd", "--log=error"],
//    "languageIds": {"c": "c", "h": "c"}, "initializationOptions": {...}}
// "languages" are the editor's language ids; "languageIds" maps a file extension or an editor
// language to the protocol's language id. "${package}", "${runtime}", "${storage}" and
// "${node}" stand for the package's folders and the node program.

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
  return definitions
}

/** Whether a server uses node (so node discovery is needed first). */
export function needsNode(packages: InstalledPackage[]): boolean {
  return packages.some((pkg) => JSON.stringify((pkg.manifest as { servers?: unknown } | null)?.servers ?? []).includes('node'))
}

/** The protocol's language id of a file: by extension, then by editor language, then the
 * editor language itself ("c" for C sources the editor shows as C++). */
export function protocolLanguage(definition: ServerDefinition, path: string, language: string): string {
  const extension = /\.([^./]+)$/.exec(path)?.[1] ?? ''
  const mapped = definition.languageIds[extension] ?? definition.languageIds[language]
  if (mapped) return mapped
  if (language === 'cpp' && (extension === 'c' || extension === 'h')) return 'c'
  return language
}
