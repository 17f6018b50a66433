// What is dragged, where it may land, and the page's one list of the places that take drops.

export type DragPayload =
  | { kind: 'tab'; tabId: string }
  // `from`: the source tree (the window key in lower case, "-", the tree's kind), so that a
  // target tells a move inside its own tree from a copy out of another.
  | { kind: 'paths'; paths: string[]; from: string }

/** A place under the pointer: two results with the same key are the same place. */
export interface DropTarget {
  key: string
  hint: string
  highlight(): void
  clear(): void
  drop(): void | Promise<void>
}

export interface DropTargetSource {
  /** The place at this element for this payload (x, y in the page's coordinates), or none. */
  match(element: Element, payload: DragPayload, x: number, y: number): DropTarget | null
}

const targets: DropTargetSource[] = []

/** Registers a target (components do it when mounted); answers the function that removes it. */
export function registerDropTarget(target: DropTargetSource): () => void {
  targets.push(target)
  return () => {
    const at = targets.indexOf(target)
    if (at >= 0) targets.splice(at, 1)
  }
}

/** The first registered target that takes the payload at the element under the point. */
export function hitTest(x: number, y: number, payload: DragPayload): DropTarget | null {
  const element = typeof document.elementFromPoint === 'function' ? document.elementFromPoint(x, y) : null
  if (!element) return null
  for (const target of [...targets]) {
    const found = target.match(element, payload, x, y)
    if (found) return found
  }
  return null
}

/** A payload that came from another window, checked before anything uses it. */
export function pathsPayload(value: unknown): Extract<DragPayload, { kind: 'paths' }> | null {
  if (!value || typeof value !== 'object') return null
  const { kind, paths, from } = value as Record<string, unknown>
  if (kind !== 'paths' || typeof from !== 'string' || !Array.isArray(paths)) return null
  if (!paths.every((path) => typeof path === 'string')) return null
  return { kind, paths: paths as string[], from }
}

export const isRemotePath = (path: string): boolean => path.startsWith('ssh://')
