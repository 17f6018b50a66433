// The packages dialog's store: the signed catalogue, the installed packages, and installs and
// removals with their progress (npm's latest line while its step runs) and their failures.
import { reactive, ref } from 'vue'

import { backend } from '../backend'
import { errorText, translate } from '../i18n'
import { settings } from '../settings'
import { shell } from '../shell'
import type { InstalledPackage } from '../lsp/definitions'
import {
  catalogEntries,
  installOrder,
  npmDependencies,
  unmetRequirements,
  type CatalogEntry,
} from './catalog'

export const DEFAULT_SOURCE = 'https://packages.uvorudi.quenlow.com'
export const PROGRESS_CHARS = 200

export const packagesOpen = ref(false)

export interface NodeState {
  path: string | null
  version: string | null
}

export const packagesState = reactive({
  loading: false,
  catalogError: '',
  entries: [] as CatalogEntry[],
  installed: [] as InstalledPackage[],
  node: null as NodeState | null,
  // By package id: what runs now, and the last failure.
  progress: {} as Record<string, string>,
  errors: {} as Record<string, string>,
  busy: {} as Record<string, boolean>,
})

// Set by the language-server module: applies the packages again after a change.
export const packageHooks = {
  reload: async (): Promise<void> => undefined,
  stopServers: async (): Promise<void> => undefined,
}

export function packageSource(): string {
  const source = typeof settings.packages_source === 'string' ? settings.packages_source.trim() : ''
  return source || DEFAULT_SOURCE
}

export function proxySetting(): string | null {
  const proxy = typeof settings.proxy === 'string' ? settings.proxy.trim() : ''
  return proxy || null
}

/** One output line of npm for a package: the card shows the latest, cut short. */
export function noteNpmLine(id: string, line: string): void {
  if (!packagesState.busy[id]) return
  packagesState.progress[id] = line.slice(0, PROGRESS_CHARS)
}

export async function readNode(): Promise<NodeState> {
  const configured = typeof settings.node_path === 'string' && settings.node_path ? settings.node_path : null
  const info = (await backend.nodeInfo(configured).catch(() => null)) as { path?: unknown; version?: unknown } | null
  const node = {
    path: typeof info?.path === 'string' ? info.path : null,
    version: typeof info?.version === 'string' ? info.version.replace(/^v/, '') : null,
  }
  packagesState.node = node
  return node
}

async function readInstalled(): Promise<void> {
  packagesState.installed = ((await backend.packagesInstalled().catch(() => [])) ?? []) as InstalledPackage[]
}

/** Reads the catalogue, the installed packages and node afresh. */
export async function refreshPackages(): Promise<void> {
  packagesState.loading = true
  try {
    const [catalog] = await Promise.allSettled([backend.packagesCatalog(packageSource(), proxySetting()), readInstalled(), readNode()])
    if (catalog.status === 'fulfilled') {
      packagesState.entries = catalogEntries(catalog.value)
      packagesState.catalogError = ''
    } else {
      packagesState.entries = []
      packagesState.catalogError = translate('pkg.catalogFailed', { detail: errorText(catalog.reason) })
    }
  } finally {
    packagesState.loading = false
  }
}

export function installedPackage(id: string): InstalledPackage | undefined {
  return packagesState.installed.find((pkg) => pkg.id === id)
}

async function appVersion(): Promise<string> {
  return String(await shell().invoke('plugin:app|version', {}).catch(() => '0'))
}

/** Runs the npm step of an installed package when its manifest lists dependencies. */
export async function installNpmDependencies(pkg: InstalledPackage, node: string | null): Promise<boolean> {
  const dependencies = npmDependencies(pkg)
  if (!dependencies) return false
  if (!node) throw new Error(translate('pkg.noNode'))
  return (await backend.packagesNpmInstall(pkg.id, node, dependencies)) as boolean
}

async function installOne(entry: CatalogEntry, node: NodeState): Promise<void> {
  packagesState.progress[entry.id] = translate('pkg.downloading')
  const pkg = (await backend.packagesInstall(packageSource(), entry.id, proxySetting())) as InstalledPackage
  if (npmDependencies(pkg)) {
    packagesState.progress[entry.id] = translate('pkg.npm')
    await installNpmDependencies(pkg, node.path)
  }
}

/** Installs or updates a package, with the dependencies it needs first; its card shows the
 * progress and, on failure, why. */
export async function installPackage(id: string): Promise<void> {
  if (packagesState.busy[id]) return
  const entry = packagesState.entries.find((candidate) => candidate.id === id)
  if (!entry) {
    packagesState.errors[id] = translate('pkg.missing', { id })
    return
  }
  packagesState.busy[id] = true
  delete packagesState.errors[id]
  let current = id
  try {
    const node = packagesState.node ?? (await readNode())
    const version = await appVersion()
    const order = installOrder(id, packagesState.entries, packagesState.installed)
    for (const next of order) {
      current = next
      const step = packagesState.entries.find((candidate) => candidate.id === next)
      if (!step) throw new Error(translate('pkg.missing', { id: next }))
      const unmet = unmetRequirements(step, version, node.version)
      if (unmet.length) {
        const { what, needed } = unmet[0]
        throw new Error(translate(what === 'app' ? 'pkg.needsApp' : 'pkg.needsNode', { version: needed }))
      }
      if (next !== id) packagesState.busy[next] = true
      try {
        await installOne(step, node)
      } finally {
        if (next !== id) {
          delete packagesState.busy[next]
          delete packagesState.progress[next]
        }
      }
    }
  } catch (failure) {
    packagesState.errors[id] = translate('pkg.installFailed', { id: current, detail: errorText(failure) })
  } finally {
    delete packagesState.busy[id]
    delete packagesState.progress[id]
    await readInstalled()
    await packageHooks.reload().catch(() => undefined)
  }
}

const REMOVE_PAUSE_MS = 900

/** Removes a package: its servers are stopped first and given time to let go of its files. */
export async function removePackage(id: string): Promise<void> {
  if (packagesState.busy[id]) return
  packagesState.busy[id] = true
  delete packagesState.errors[id]
  packagesState.progress[id] = translate('pkg.removing')
  try {
    await packageHooks.stopServers()
    await new Promise((resolve) => setTimeout(resolve, REMOVE_PAUSE_MS))
    await backend.packagesRemove(id)
  } catch (failure) {
    packagesState.errors[id] = translate('pkg.removeFailed', { id, detail: errorText(failure) })
  } finally {
    delete packagesState.busy[id]
    delete packagesState.progress[id]
    await readInstalled()
    await packageHooks.reload().catch(() => undefined)
  }
}

