// The languages the editor knows: how a file is matched to one (file name, extension, first line)
// and how its editor support is loaded. Every support is a dynamic import, so each language
// package is a chunk of its own fetched when the first document needs it.
import type { Extension } from '@codemirror/state'
import { LanguageSupport, StreamLanguage, type StreamParser } from '@codemirror/language'
import { translate } from '../i18n'

export interface LanguageEntry {
  id: string
  // Display name; language names are the same in every interface language.
  name: string
  extensions: string[]
  filenames: string[]
  firstLine: RegExp | null
  // The language extension (empty when it cannot be loaded), cached per variant.
  load(variant?: string | null): Promise<Extension>
}

type Loader = (variant: string | null) => Promise<Extension>

const stream = (parser: Promise<StreamParser<unknown>>): Promise<Extension> =>
  parser.then((mode) => new LanguageSupport(StreamLanguage.define(mode)))

const javascript = (config: { jsx?: boolean; typescript?: boolean }): Loader => async () =>
  (await import('@codemirror/lang-javascript')).javascript(config)

const simple = (name: 'batch' | 'apache' | 'log'): Loader => () =>
  stream(import('./simple-modes').then((modes) => modes[name]))

interface Definition {
  id: string
  name: string
  extensions?: string[]
  filenames?: string[]
  firstLine?: RegExp
  load: Loader
}

/** A language's name as the interface shows it: plain text is the one named in the interface's language. */
export function languageLabel(language: { id: string; name: string }): string {
  return language.id === 'plaintext' ? translate('status.plainText') : language.name
}

const definitions: Definition[] = [
  { id: 'plaintext', name: 'Texto', extensions: ['txt', 'text'], load: async () => [] },
  {
    id: 'javascript',
    name: 'JavaScript',
    extensions: ['js', 'mjs', 'cjs'],
    firstLine: /^#!.*\b(?:node|nodejs|deno|bun)\b/,
    load: javascript({}),
  },
  { id: 'jsx', name: 'JSX', extensions: ['jsx'], load: javascript({ jsx: true }) },
  {
    id: 'typescript',
    name: 'TypeScript',
    extensions: ['ts', 'mts', 'cts'],
    load: javascript({ typescript: true }),
  },
  {
    id: 'tsx', name: 'TSX',
    extensions: ['tsx'],
    load: javascript({ jsx: true, typescript: true }),
  },
  {
    id: 'json',
    name: 'JSON',
    extensions: ['json', 'jsonc', 'json5', 'webmanifest', 'map', 'uvo-code-project'],
    filenames: ['.babelrc', '.eslintrc', '.prettierrc', 'composer.lock'],
    load: async () => (await import('@codemirror/lang-json')).json(),
  },
  {
    id: 'html',
    name: 'HTML',
    extensions: ['html', 'htm', 'xhtml'],
    firstLine: /^\s*<!doctype\s+html/i,
    load: async () => (await import('@codemirror/lang-html')).html(),
  },
  {
    id: 'css', name: 'CSS',
    extensions: ['css'],
    load: async () => (await import('@codemirror/lang-css')).css(),
  },
  {
    id: 'scss', name: 'SCSS',
    extensions: ['scss'],
    load: async () => (await import('@codemirror/lang-sass')).sass(),
  },
  {
    id: 'sass',
    name: 'Sass',
    extensions: ['sass'],
    load: async () => (await import('@codemirror/lang-sass')).sass({ indented: true }),
  },
  {
    id: 'less', name: 'Less',
    extensions: ['less'],
    load: async () => (await import('@codemirror/lang-less')).less(),
  },
  {
    id: 'php',
    name: 'PHP',
    extensions: ['php', 'phtml', 'php3', 'php4', 'php5', 'php7', 'php8', 'phps'],
    firstLine: /^(?:<\?php|#!.*\bphp\b)/,
    // "pure": a file of code only, without the surrounding HTML.
    load: async (variant) =>
      (await import('@codemirror/lang-php')).php({ plain: variant === 'pure' }),
  },
  // Blade and Twig templates are HTML with their own tags; they are edited as such.
  {
    id: 'blade', name: 'Blade',
    extensions: ['blade.php'],
    load: async () => (await import('@codemirror/lang-php')).php(),
  },
  {
    id: 'twig', name: 'Twig',
    extensions: ['twig'],
    load: async () => (await import('@codemirror/lang-html')).html(),
  },
  {
    id: 'sql',
    name: 'SQL',
    extensions: ['sql'],
    load: async () => {
      const { sql, MySQL } = await import('@codemirror/lang-sql')
      return sql({ dialect: MySQL })
    },
  },
  {
    id: 'markdown',
    name: 'Markdown',
    extensions: ['md', 'markdown', 'mdown', 'mkd'],
    load: async () => (await import('@codemirror/lang-markdown')).markdown(),
  },
  {
    id: 'yaml',
    name: 'YAML',
    extensions: ['yml', 'yaml'],
    firstLine: /^%YAML\b/,
    load: async () => (await import('@codemirror/lang-yaml')).yaml(),
  },
  {
    id: 'xml',
    name: 'XML',
    extensions: ['xml', 'xsd', 'xsl', 'xslt', 'svg', 'plist', 'rss', 'wsdl', 'csproj', 'xaml'],
    firstLine: /^\s*<\?xml\b/,
    load: async () => (await import('@codemirror/lang-xml')).xml(),
  },
  {
    id: 'python',
    name: 'Python',
    extensions: ['py', 'pyw', 'pyi'],
    firstLine: /^#!.*\bpython[\d.]*\b/,
    load: async () => (await import('@codemirror/lang-python')).python(),
  },
  {
    id: 'go', name: 'Go',
    extensions: ['go'],
    load: async () => (await import('@codemirror/lang-go')).go(),
  },
  {
    id: 'rust', name: 'Rust',
    extensions: ['rs'],
    load: async () => (await import('@codemirror/lang-rust')).rust(),
  },
  {
    id: 'java', name: 'Java',
    extensions: ['java'],
    load: async () => (await import('@codemirror/lang-java')).java(),
  },
  {
    id: 'cpp',
    name: 'C++',
    extensions: ['cpp', 'cc', 'cxx', 'c++', 'hpp', 'hh', 'hxx', 'h++', 'c', 'h', 'ino'],
    load: async () => (await import('@codemirror/lang-cpp')).cpp(),
  },
  {
    id: 'vue', name: 'Vue',
    extensions: ['vue'],
    load: async () => (await import('@codemirror/lang-vue')).vue(),
  },
  {
    id: 'csharp',
    name: 'C#',
    extensions: ['cs', 'csx'],
    load: () => stream(import('@codemirror/legacy-modes/mode/clike').then((m) => m.csharp)),
  },
  {
    id: 'kotlin',
    name: 'Kotlin',
    extensions: ['kt', 'kts'],
    load: () => stream(import('@codemirror/legacy-modes/mode/clike').then((m) => m.kotlin)),
  },
  {
    id: 'dockerfile',
    name: 'Dockerfile',
    extensions: ['dockerfile'],
    filenames: ['dockerfile', 'containerfile'],
    load: () => stream(import('@codemirror/legacy-modes/mode/dockerfile').then((m) => m.dockerFile)),
  },
  {
    id: 'nginx',
    name: 'nginx',
    extensions: ['nginx', 'nginxconf'],
    filenames: ['nginx.conf'],
    load: () => stream(import('@codemirror/legacy-modes/mode/nginx').then((m) => m.nginx)),
  },
  {
    id: 'shell',
    name: 'Shell',
    extensions: ['sh', 'bash', 'zsh', 'ksh', 'dash'],
    filenames: [
      '.bashrc',
      '.bash_profile',
      '.bash_aliases',
      '.bash_logout',
      '.profile',
      '.zshrc',
      '.zprofile',
      '.zshenv',
    ],
    firstLine: /^#!.*\b(?:sh|bash|zsh|ksh|dash|ash)\b/,
    load: () => stream(import('@codemirror/legacy-modes/mode/shell').then((m) => m.shell)),
  },
  {
    id: 'ruby',
    name: 'Ruby',
    extensions: ['rb', 'rake', 'gemspec', 'ru', 'erb'],
    filenames: ['gemfile', 'rakefile', 'guardfile', 'vagrantfile'],
    firstLine: /^#!.*\bruby\b/,
    load: () => stream(import('@codemirror/legacy-modes/mode/ruby').then((m) => m.ruby)),
  },
  {
    id: 'toml',
    name: 'TOML',
    extensions: ['toml'],
    filenames: ['cargo.lock', 'pipfile'],
    load: () => stream(import('@codemirror/legacy-modes/mode/toml').then((m) => m.toml)),
  },
  {
    id: 'powershell',
    name: 'PowerShell',
    extensions: ['ps1', 'psm1', 'psd1'],
    firstLine: /^#!.*\bpwsh\b/,
    load: () => stream(import('@codemirror/legacy-modes/mode/powershell').then((m) => m.powerShell)),
  },
  {
    id: 'properties',
    name: 'Properties',
    extensions: ['properties', 'ini', 'cfg', 'env'],
    filenames: ['.env', '.editorconfig', '.gitconfig', '.npmrc'],
    load: () => stream(import('@codemirror/legacy-modes/mode/properties').then((m) => m.properties)),
  },
  {
    id: 'diff',
    name: 'Diff',
    extensions: ['diff', 'patch'],
    firstLine: /^(?:diff --git |--- \S|Index: )/,
    load: () => stream(import('@codemirror/legacy-modes/mode/diff').then((m) => m.diff)),
  },
  { id: 'batch', name: 'Batch', extensions: ['bat', 'cmd'], load: simple('batch') },
  {
    id: 'apache',
    name: 'Apache',
    filenames: ['.htaccess', 'httpd.conf', 'apache2.conf', '.htpasswd'],
    load: simple('apache'),
  },
  { id: 'log', name: 'Log', extensions: ['log'], load: simple('log') },
]

const loaded = new Map<string, Promise<Extension>>()

function cachedLoad(definition: Definition, variant: string | null): Promise<Extension> {
  const key = `${definition.id}\u0000${variant ?? ''}`
  let pending = loaded.get(key)
  if (!pending) {
    pending = definition.load(variant).catch((error: unknown) => {
      // The document stays editable as plain text; a later document may try again.
      loaded.delete(key)
      console.warn(`language ${definition.id} failed to load`, error)
      return []
    })
    loaded.set(key, pending)
  }
  return pending
}

export const languageTable: readonly LanguageEntry[] = definitions.map((definition) => ({
  id: definition.id,
  name: definition.name,
  extensions: definition.extensions ?? [],
  filenames: definition.filenames ?? [],
  firstLine: definition.firstLine ?? null,
  load: (variant?: string | null) => cachedLoad(definition, variant ?? null),
}))

const byId = new Map(languageTable.map((entry) => [entry.id, entry]))
const index = (names: (entry: LanguageEntry) => string[]) =>
  new Map(languageTable.flatMap((entry) => names(entry).map((name) => [name, entry.id] as const)))
const byFilename = index((entry) => entry.filenames)
const byExtension = index((entry) => entry.extensions)

// The entry of an id; unknown ids and none give plain text.
export function languageById(id: string | null | undefined): LanguageEntry {
  return (id && byId.get(id)) || byId.get('plaintext')!
}

// The language of a file: by its whole name, then by its longest known extension
// ("view.blade.php" before "php"), then by its first line; plain text otherwise.
export function languageForPath(
  path: string | null | undefined,
  firstLine?: string | null,
): string {
  const name = (path ?? '').split(/[\\/]/).pop()!.toLowerCase()
  const named = byFilename.get(name)
  if (named) return named
  for (let dot = name.indexOf('.'); dot >= 0; dot = name.indexOf('.', dot + 1)) {
    const found = byExtension.get(name.slice(dot + 1))
    if (found) return found
  }
  if (firstLine) {
    for (const entry of languageTable) if (entry.firstLine?.test(firstLine)) return entry.id
  }
  return 'plaintext'
}

// The language extension of an id (plain text for unknown ids), cached after the first load.
export function loadLanguageSupport(
  id: string | null | undefined,
  variant?: string | null,
): Promise<Extension> {
  return languageById(id).load(variant)
}
