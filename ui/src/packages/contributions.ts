// What enabled packages add to the window besides language servers: their themes (offered with
// the built-in ones) and the keymap of the package the setting "keymap_profile" names. The files
// are read through the back end, so a package cannot name a file outside its own folder.
import { backend } from '../backend'
import { setProfileBindings } from '../commands/keymap'
import type { InstalledPackage } from '../lsp/definitions'
import { isPlainObject, parseJsonc } from '../settings/jsonc'
import { packageThemes, type Theme } from '../themes'
import { packageSnippets, readPackageSnippets } from './snippets'

type ReadFile = (id: string, path: string) => Promise<string>

const readPackageFile: ReadFile = async (id, path) => String(await backend.packagesRead(id, path))

function manifestOf(pkg: InstalledPackage): Record<string, unknown> {
  return isPlainObject(pkg.manifest) ? (pkg.manifest as Record<string, unknown>) : {}
}

// A theme is taken as its package wrote it; only a record that could not be shown at all (no
// name, or a section that is not a map) is left out, since every reader of a theme walks them.
function asTheme(value: unknown): Theme | null {
  if (!isPlainObject(value) || typeof value.name !== 'string' || !value.name) return null
  for (const section of ['ui', 'editor', 'tokens', 'terminal'])
    if (value[section] !== undefined && !isPlainObject(value[section])) return null
  return {
    ...value,
    type: value.type === 'light' ? 'light' : 'dark',
    ui: (value.ui ?? {}) as Theme['ui'],
    editor: (value.editor ?? {}) as Theme['editor'],
    tokens: (value.tokens ?? {}) as Theme['tokens'],
    terminal: (value.terminal ?? {}) as Theme['terminal'],
  } as Theme
}

/** The themes of the given packages, in package and list order; a file that cannot be read or
 * parsed is reported on the console and skipped. */
export async function readPackageThemes(packages: InstalledPackage[], read: ReadFile = readPackageFile): Promise<Theme[]> {
  const themes: Theme[] = []
  for (const pkg of packages) {
    const paths = manifestOf(pkg).themes
    if (!Array.isArray(paths)) continue
    for (const path of paths) {
      if (typeof path !== 'string') continue
      try {
        const theme = asTheme(parseJsonc(await read(pkg.id, path)))
        if (!theme) throw new Error('not a theme record')
        themes.push(theme)
      } catch (failure) {
        console.error(`theme ${path} of package ${pkg.id}:`, failure)
      }
    }
  }
  return themes
}

export function platformName(platform: string = typeof navigator === 'undefined' ? '' : navigator.platform): 'windows' | 'macos' | 'linux' {
  if (/Mac|iPhone|iPad/.test(platform)) return 'macos'
  if (/Win/.test(platform)) return 'windows'
  return 'linux'
}

/** The bindings of the keymap package `profile` names (its file for the platform, else its
 * "windows" one); an empty list when there is none or it cannot be read. */
export async function readProfileBindings(
  packages: InstalledPackage[],
  profile: unknown,
  platform = platformName(),
  read: ReadFile = readPackageFile,
): Promise<unknown[]> {
  const pkg = typeof profile === 'string' && profile ? packages.find((candidate) => candidate.id === profile) : undefined
  if (!pkg) return []
  const keymap = manifestOf(pkg).keymap
  if (!isPlainObject(keymap)) return []
  const path = typeof keymap[platform] === 'string' ? keymap[platform] : keymap.windows
  if (typeof path !== 'string') return []
  try {
    const list = parseJsonc(await read(pkg.id, path))
    return Array.isArray(list) ? list : []
  } catch (failure) {
    console.error(`keymap ${path} of package ${pkg.id}:`, failure)
    return []
  }
}

/** Applies the enabled packages' themes, snippets and the chosen keymap profile. */
export async function applyPackageContributions(enabled: InstalledPackage[], profile: unknown): Promise<void> {
  const [themes, bindings, snippets] = await Promise.all([
    readPackageThemes(enabled),
    readProfileBindings(enabled, profile),
    readPackageSnippets(enabled, readPackageFile),
  ])
  packageThemes.value = themes
  packageSnippets.value = snippets
  setProfileBindings(bindings)
}
