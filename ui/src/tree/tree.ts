// The project tree's model: one level of a folder at a time through `tree_list`, the folders the
// user expanded, the selected row, and the flat list of rows the component draws.
import { markRaw, reactive, ref, shallowReactive } from 'vue'
import { errorText } from '../i18n'

// The folder chosen in a tree as the left side of a folder compare ("Select for compare").
export const sharedFolderToCompare = ref<string | null>(null)

export interface TreeEntry {
  name: string
  isDir: boolean
  size: number
  modified: number
  symlink: boolean
}

export interface TreeFilters {
  showHidden: boolean
  folderExcludes: string[]
  fileExcludes: string[]
  useGitignore: boolean
}

export interface TreeRow {
  path: string
  name: string
  isDir: boolean
  depth: number
  expanded: boolean
  root: boolean
  symlink: boolean
  loading: boolean
  /** Why the folder's listing failed; shown below it in place of its children. */
  error: string | null
}

export type Lister = (path: string, filters: TreeFilters) => Promise<TreeEntry[]>

/** The tree's rows without an object per row: how many, a stretch of them, and where a path is. */
export interface TreeView {
  count: number
  slice(first: number, last: number): TreeRow[]
  /** The row's index, or -1 when it is not shown. */
  indexOf(path: string): number
}

interface EntryRun {
  folder: string
  entries: TreeEntry[]
  from: number
  to: number
  depth: number
}
type Run = { row: TreeRow } | EntryRun

// Paths here are local: "/" separated, case-sensitive.
export function joinPath(folder: string, name: string): string {
  return folder.endsWith('/') ? folder + name : `${folder}/${name}`
}

export function parentOf(path: string): string {
  const cut = path.replace(/\/+$/, '').lastIndexOf('/')
  return cut <= 0 ? '/' : path.slice(0, cut)
}

export function baseName(path: string): string {
  const trimmed = path.replace(/\/+$/, '')
  return trimmed.slice(trimmed.lastIndexOf('/') + 1) || trimmed
}

export function isInside(path: string, folder: string): boolean {
  if (path === folder) return true
  const prefix = folder.endsWith('/') ? folder : folder + '/'
  return path.startsWith(prefix)
}

// A name typed for a new or renamed item: one component, never "." or "..".
export function validName(name: string): boolean {
  const trimmed = name.trim()
  return trimmed.length > 0 && trimmed !== '.' && trimmed !== '..' && !trimmed.includes('/') && !trimmed.includes('\0')
}

// The program's own short-lived siblings of a file being written (a save's temporary copy, its
// backup, an upload's part): never shown, they come and go with the write.
const OWN_TEMPORARY = /^\..+\.uvo-code-(tmp|bak|prev|copy|inplace|old)(-[0-9a-f]{8})?$/

export function isOwnTemporary(name: string): boolean {
  // Most names do not begin with a dot: they are passed over without the pattern.
  return name.charCodeAt(0) === 46 && OWN_TEMPORARY.test(name)
}

export class FolderTree {
  roots: string[] = []
  // Folder path to its listing, once read.
  readonly listings = shallowReactive(new Map<string, TreeEntry[]>())
  // Folder path to the text of its last listing's failure.
  readonly errors = shallowReactive(new Map<string, string>())
  readonly expanded = reactive(new Set<string>())
  readonly loading = reactive(new Set<string>())
  readonly state = reactive({ selected: null as string | null, roots: [] as string[] })
  // One listing in flight per folder; a refresh asked meanwhile runs once it is done.
  private inFlight = new Map<string, Promise<void>>()
  private again = new Set<string>()

  constructor(
    private readonly list: Lister,
    private readonly filters: () => TreeFilters,
  ) {}

  setRoots(roots: string[]): void {
    const kept = roots.filter((root, i) => roots.indexOf(root) === i)
    this.roots = kept
    this.state.roots = kept
    for (const root of kept) {
      if (!this.expanded.has(root)) this.expanded.add(root)
      if (!this.listings.has(root)) void this.load(root)
    }
    for (const path of [...this.listings.keys(), ...this.errors.keys()]) {
      if (!kept.some((root) => isInside(path, root))) {
        this.listings.delete(path)
        this.errors.delete(path)
        this.expanded.delete(path)
      }
    }
  }

  load(folder: string): Promise<void> {
    const running = this.inFlight.get(folder)
    if (running) {
      this.again.add(folder)
      return running
    }
    this.loading.add(folder)
    const work = this.list(folder, this.filters())
      .then((entries) => {
        this.errors.delete(folder)
        // Kept as read: the listing is plain data, never made reactive entry by entry.
        this.listings.set(folder, markRaw(entries.filter((entry) => !isOwnTemporary(entry.name))))
      })
      .catch((failure: unknown) => {
        // A folder that cannot be read (a lost connection, permissions) says why, rather than
        // looking empty; it is listed again when it is opened or its connection comes back.
        this.listings.delete(folder)
        this.errors.set(folder, errorText(failure))
      })
      .finally(() => {
        this.loading.delete(folder)
        this.inFlight.delete(folder)
        if (this.again.delete(folder)) void this.load(folder)
      })
    this.inFlight.set(folder, work)
    return work
  }

  async toggle(path: string): Promise<void> {
    if (this.expanded.has(path)) {
      this.expanded.delete(path)
      return
    }
    this.expanded.add(path)
    if (!this.listings.has(path)) await this.load(path)
  }

  async expand(path: string): Promise<void> {
    if (!this.expanded.has(path)) this.expanded.add(path)
    if (!this.listings.has(path)) await this.load(path)
  }

  /** Expands the folders a restored session names, each listed once; parents come first. */
  restoreExpanded(paths: string[]): void {
    for (const path of [...new Set(paths)].sort((a, b) => a.length - b.length)) void this.expand(path)
  }

  collapse(path: string): void {
    this.expanded.delete(path)
  }

  // Reads again every shown folder among `folders` (the changed folders of the watcher), those
  // whose last listing failed included.
  async refresh(folders: string[]): Promise<void> {
    const wanted = new Set(folders.map((f) => f.replace(/(.)\/+$/, '$1')))
    const jobs: Promise<void>[] = []
    for (const folder of wanted) if (this.listings.has(folder) || this.errors.has(folder)) jobs.push(this.load(folder))
    await Promise.all(jobs)
  }

  // Every listing again, after the filters changed or when asked to: a folder whose listing
  // failed is tried again too.
  async reloadAll(): Promise<void> {
    await Promise.all([...new Set([...this.listings.keys(), ...this.errors.keys()])].map((folder) => this.load(folder)))
  }

  // The folders under `inside` that failed to list, and the roots there never listed, read again
  // (a connection that came back).
  async retryFailed(inside: (path: string) => boolean): Promise<void> {
    const failed = [...this.errors.keys(), ...this.roots.filter((root) => !this.listings.has(root))]
    await Promise.all([...new Set(failed)].filter(inside).map((folder) => this.load(folder)))
  }

  rootOf(path: string): string | undefined {
    return this.roots.filter((root) => isInside(path, root)).sort((a, b) => b.length - a.length)[0]
  }

  // Opens the folders down to `path` and selects it; answers whether the path lies in the tree.
  async reveal(path: string, select: boolean): Promise<boolean> {
    const root = this.rootOf(path)
    if (!root) return false
    const chain: string[] = []
    for (let folder = parentOf(path); isInside(folder, root); folder = parentOf(folder)) {
      chain.unshift(folder)
      if (folder === root || folder === '/') break
    }
    for (const folder of chain) await this.expand(folder)
    if (select) this.state.selected = path
    return true
  }

  entryOf(path: string): TreeEntry | undefined {
    return this.listings.get(parentOf(path))?.find((entry) => entry.name === baseName(path))
  }

  isDir(path: string): boolean {
    return this.roots.includes(path) || !!this.entryOf(path)?.isDir
  }

  /** Every row, in order; the component draws through `view` instead. */
  rows(): TreeRow[] {
    const view = this.view()
    return view.slice(0, view.count)
  }

  // The rows as runs: a folder's own row, or a stretch of a listing's entries, whose row objects
  // are made only when asked for. A folder of tens of thousands of entries then costs a pass over
  // its entries, not an object per entry, each time the tree changes. Each collection is read
  // once as a whole: a lookup per entry in the reactive one would make the framework track every
  // path of a big folder.
  view(): TreeView {
    const expandedPaths = new Set(this.expanded)
    const loadingPaths = new Set(this.loading)
    const errors = new Map(this.errors)
    const listings = new Map(this.listings)
    const runs: Run[] = []
    const folderRow = (path: string, name: string, depth: number, root: boolean, symlink: boolean): TreeRow => ({
      path,
      name,
      isDir: true,
      depth,
      expanded: true,
      root,
      symlink,
      loading: loadingPaths.has(path),
      error: errors.get(path) ?? null,
    })
    const walk = (folder: string, depth: number) => {
      const entries = listings.get(folder) ?? []
      let from = 0
      for (let i = 0; i < entries.length; i++) {
        const entry = entries[i]
        if (!entry.isDir) continue
        const path = joinPath(folder, entry.name)
        if (!expandedPaths.has(path)) continue
        if (i > from) runs.push({ folder, entries, from, to: i, depth })
        runs.push({ row: folderRow(path, entry.name, depth, false, entry.symlink) })
        walk(path, depth + 1)
        from = i + 1
      }
      if (entries.length > from) runs.push({ folder, entries, from, to: entries.length, depth })
    }
    for (const root of this.state.roots) {
      if (expandedPaths.has(root)) {
        runs.push({ row: folderRow(root, baseName(root), 0, true, false) })
        walk(root, 1)
      } else {
        runs.push({ row: { ...folderRow(root, baseName(root), 0, true, false), expanded: false, error: null } })
      }
    }
    // Entries of a stretch are never expanded folders: those have runs of their own.
    const entryRow = (run: EntryRun, i: number): TreeRow => {
      const entry = run.entries[i]
      const path = joinPath(run.folder, entry.name)
      return {
        path,
        name: entry.name,
        isDir: entry.isDir,
        depth: run.depth,
        expanded: false,
        root: false,
        symlink: entry.symlink,
        loading: entry.isDir && loadingPaths.has(path),
        error: null,
      }
    }
    const size = (run: Run) => ('row' in run ? 1 : run.to - run.from)
    const count = runs.reduce((sum, run) => sum + size(run), 0)
    return {
      count,
      slice(first, last) {
        const out: TreeRow[] = []
        let at = 0
        for (const run of runs) {
          if (at >= last) break
          const n = size(run)
          if (at + n > first) {
            if ('row' in run) out.push(run.row)
            else for (let i = Math.max(first - at, 0); i < Math.min(last - at, n); i++) out.push(entryRow(run, run.from + i))
          }
          at += n
        }
        return out
      },
      indexOf(path) {
        const name = baseName(path)
        let at = 0
        for (const run of runs) {
          if ('row' in run) {
            if (run.row.path === path) return at
          } else if (joinPath(run.folder, name) === path) {
            for (let i = run.from; i < run.to; i++) if (run.entries[i].name === name) return at + i - run.from
          }
          at += size(run)
        }
        return -1
      },
    }
  }

  // The row a navigation key moves to from the selected one (none selected: the first row).
  step(key: 'ArrowUp' | 'ArrowDown' | 'Home' | 'End'): string | null {
    const view = this.view()
    if (view.count === 0) return null
    const at = this.state.selected === null ? -1 : view.indexOf(this.state.selected)
    let next: number
    if (key === 'Home') next = 0
    else if (key === 'End') next = view.count - 1
    else if (at < 0) next = 0
    else next = Math.max(0, Math.min(view.count - 1, at + (key === 'ArrowDown' ? 1 : -1)))
    const path = view.slice(next, next + 1)[0].path
    this.state.selected = path
    return path
  }

  // Right: opens a closed folder, else goes to its first child. Left: closes an open folder, else
  // goes to the parent row.
  async sideways(key: 'ArrowLeft' | 'ArrowRight'): Promise<void> {
    const view = this.view()
    const at = this.state.selected === null ? -1 : view.indexOf(this.state.selected)
    if (at < 0) return
    const [row, next] = view.slice(at, at + 2)
    if (key === 'ArrowRight') {
      if (!row.isDir) return
      if (!row.expanded) await this.expand(row.path)
      else if (next && next.depth > row.depth) this.state.selected = next.path
      return
    }
    if (row.isDir && row.expanded) {
      this.collapse(row.path)
      return
    }
    if (row.root) return
    const parent = parentOf(row.path)
    if (view.indexOf(parent) >= 0) this.state.selected = parent
  }

  // The folder a new item goes into for the selected row: the folder itself, or a file's folder.
  targetFolder(path: string | null): string | null {
    if (!path) return this.roots[0] ?? null
    return this.isDir(path) ? path : parentOf(path)
  }
}
