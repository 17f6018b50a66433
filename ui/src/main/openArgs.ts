// Paths handed to the window at start and by later starts ("open-args"): merged when they come
// in a burst, opened in order, and wait tokens released once their tabs are all closed.
import type { OpenArgs } from './startup'

export interface OpenDeps {
  openFolder(path: string): Promise<unknown>
  openFile(path: string, options: { line: number | null; col: number | null; search: string | null; bench: boolean }): Promise<{ id: string } | null | undefined>
  tabExists(id: string): boolean
  waitDone(token: string): Promise<unknown>
  // Comparisons from "--diff"; absent while the comparison views are not part of the window.
  compareFolders?(left: string, right: string): Promise<unknown>
  compareFiles?(left: string, right: string): Promise<unknown>
  mixedDiff(): void
}

export const MERGE_MS = 150
export const WAIT_CHECK_MS = 500

export function emptyArgs(): OpenArgs {
  return { items: [], search: null, diff: false, waitToken: null, benchScroll: false }
}

// A later record joins the waiting one: its items after the earlier ones, the first search kept.
export function mergeArgs(into: OpenArgs, next: OpenArgs): OpenArgs {
  return {
    ...into,
    items: [...into.items, ...(next.items ?? [])],
    search: into.search ?? next.search ?? null,
    benchScroll: into.benchScroll || !!next.benchScroll,
  }
}

export class OpenArgsQueue {
  // Wait token to the ids of the tabs opened for it.
  readonly waitTokens = new Map<string, string[]>()
  private waiting: OpenArgs | null = null
  private timer: ReturnType<typeof setTimeout> | null = null
  private checker: ReturnType<typeof setInterval> | null = null

  // Records that came while the window was not ready for them, in their order.
  private held: OpenArgs[] | null = null

  constructor(private readonly deps: OpenDeps) {}

  // Until `ready`, records wait: a later start may come while the window restores its session.
  hold(): void {
    this.held ??= []
  }

  ready(): void {
    const held = this.held ?? []
    this.held = null
    for (const args of held) void this.receive(args)
  }

  // A record from the "open-args" event.
  receive(args: OpenArgs): Promise<void> | void {
    if (this.held) {
      this.held.push(args)
      return
    }
    if (args.waitToken || args.diff) return this.open(args)
    this.waiting = mergeArgs(this.waiting ?? emptyArgs(), args)
    if (this.timer) clearTimeout(this.timer)
    this.timer = setTimeout(() => {
      this.timer = null
      const record = this.waiting
      this.waiting = null
      if (record) void this.open(record)
    }, MERGE_MS)
  }

  async open(args: OpenArgs): Promise<void> {
    const items = args.items ?? []
    if (args.diff && items.length === 2) {
      const [left, right] = items
      if (left.isDir !== right.isDir) this.deps.mixedDiff()
      else if (left.isDir) await this.deps.compareFolders?.(left.path, right.path)
      else await this.deps.compareFiles?.(left.path, right.path)
      return
    }
    const opened: string[] = []
    let firstFile = true
    for (const item of items) {
      try {
        if (item.isDir) {
          await this.deps.openFolder(item.path)
          continue
        }
        const tab = await this.deps.openFile(item.path, {
          line: item.line ?? null,
          col: item.col ?? null,
          search: firstFile ? args.search ?? null : null,
          bench: firstFile && !!args.benchScroll,
        })
        firstFile = false
        if (tab) opened.push(tab.id)
      } catch {
        // One path that cannot be opened does not keep the others closed; the opener reported it.
      }
    }
    if (!args.waitToken) return
    if (opened.length === 0) {
      await this.deps.waitDone(args.waitToken).catch(() => undefined)
      return
    }
    this.waitTokens.set(args.waitToken, opened)
    this.startChecking()
  }

  private startChecking(): void {
    if (this.checker) return
    this.checker = setInterval(() => this.check(), WAIT_CHECK_MS)
  }

  // Releases every token whose tabs are all closed.
  check(): void {
    for (const [token, ids] of [...this.waitTokens]) {
      if (ids.some((id) => this.deps.tabExists(id))) continue
      this.waitTokens.delete(token)
      void this.deps.waitDone(token).catch(() => undefined)
    }
    if (this.waitTokens.size === 0 && this.checker) {
      clearInterval(this.checker)
      this.checker = null
    }
  }

  // The window closes: nobody waits on it any more.
  async releaseAll(): Promise<void> {
    const tokens = [...this.waitTokens.keys()]
    this.waitTokens.clear()
    await Promise.all(tokens.map((token) => this.deps.waitDone(token).catch(() => undefined)))
  }

  stop(): void {
    if (this.timer) clearTimeout(this.timer)
    if (this.checker) clearInterval(this.checker)
    this.timer = null
    this.checker = null
  }
}
