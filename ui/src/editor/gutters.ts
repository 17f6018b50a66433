// Bookmarks on lines and the git gutter: marks of the lines that differ from the file's text in
// the repository's HEAD.
import { EditorSelection, RangeSet, StateEffect, StateField, type EditorState, type Extension } from '@codemirror/state'
import { gutter, GutterMarker, ViewPlugin, type Command, type EditorView, type ViewUpdate } from '@codemirror/view'
import { backend } from '../backend'
import { settings } from '../settings'
import { documentFacet } from './hooks'
import { mapRanges } from './mapping'

// ---------------------------------------------------------------------------------------------
// Bookmarks

class BookmarkMarker extends GutterMarker {
  toDOM(): Node {
    const mark = document.createElement('span')
    mark.className = 'cm-bookmark'
    mark.setAttribute('aria-label', 'bookmark')
    return mark
  }
}
const bookmark = new BookmarkMarker()

const setBookmarksEffect = StateEffect.define<number[]>()
const toggleBookmarkEffect = StateEffect.define<number>()

function lineStarts(state: EditorState, positions: readonly number[]): number[] {
  const starts = new Set<number>()
  for (const pos of positions) if (pos >= 0 && pos <= state.doc.length) starts.add(state.doc.lineAt(pos).from)
  return [...starts].sort((a, b) => a - b)
}

export const bookmarkField = StateField.define<RangeSet<GutterMarker>>({
  create: () => RangeSet.empty,
  update(marks, tr) {
    marks = mapRanges(marks, tr.changes)
    for (const effect of tr.effects) {
      if (effect.is(setBookmarksEffect)) marks = RangeSet.of(lineStarts(tr.state, effect.value).map((at) => bookmark.range(at)))
      else if (effect.is(toggleBookmarkEffect)) {
        const start = tr.state.doc.lineAt(Math.min(Math.max(effect.value, 0), tr.state.doc.length)).from
        let had = false
        marks.between(start, start, (from) => {
          if (from === start) had = true
        })
        marks = had
          ? marks.update({ filter: (from) => from !== start, filterFrom: start, filterTo: start })
          : marks.update({ add: [bookmark.range(start)] })
      }
    }
    return marks
  },
})

export function bookmarkPositions(state: EditorState): number[] {
  const marks = state.field(bookmarkField, false)
  if (!marks) return []
  const out: number[] = []
  // Marks moved by edits may meet on one line start; each line counts once.
  for (let cursor = marks.iter(); cursor.value; cursor.next()) if (out[out.length - 1] !== cursor.from) out.push(cursor.from)
  return out
}

export const setBookmarks = (positions: number[]) => setBookmarksEffect.of(positions)
export const toggleBookmark = (position: number) => toggleBookmarkEffect.of(position)

export const bookmarkGutter: Extension = [
  bookmarkField,
  gutter({ class: 'cm-bookmark-gutter', markers: (view) => view.state.field(bookmarkField) }),
]

export const toggleBookmarkCommand: Command = (view) => {
  view.dispatch({ effects: toggleBookmark(view.state.selection.main.head) })
  return true
}

export const clearBookmarks: Command = (view) => {
  view.dispatch({ effects: setBookmarks([]) })
  return true
}

function stepBookmark(forward: boolean): Command {
  return (view) => {
    const marks = bookmarkPositions(view.state)
    if (!marks.length) return false
    const here = view.state.doc.lineAt(view.state.selection.main.head).from
    const target = forward
      ? (marks.find((at) => at > here) ?? marks[0])
      : ([...marks].reverse().find((at) => at < here) ?? marks[marks.length - 1])
    view.dispatch({ selection: EditorSelection.cursor(target), scrollIntoView: true })
    return true
  }
}
export const nextBookmark = stepBookmark(true)
export const previousBookmark = stepBookmark(false)

// ---------------------------------------------------------------------------------------------
// HEAD texts

export const GIT_MAX_CHARS = 4_000_000
const headCache = new Map<string, Promise<string | null>>()
// The connections that are live now, kept equal to the SSH store's by the window's start-up; a
// server file of any other connection has no HEAD text to ask for.
export const liveConnections = new Set<string>()

/** The HEAD text of a file on this computer or, for an "ssh://" path, on its server; failures reject. */
export function askHeadText(path: string): Promise<unknown> {
  const remote = /^ssh:\/\/([^/]+)(\/.*)$/.exec(path)
  return remote
    ? liveConnections.has(remote[1])
      ? backend.sshGitHeadText(remote[1], remote[2])
      : Promise.resolve(null)
    : backend.gitHeadText(path)
}

/** Where a document lives: its path, or "ssh://connection/path" for a server file. */
export function documentLocation(doc: { path?: string | null; remote?: { connection: string; path: string } | null }): string | null {
  if (doc.path) return doc.path
  if (doc.remote) return `ssh://${doc.remote.connection}${doc.remote.path.startsWith('/') ? '' : '/'}${doc.remote.path}`
  return null
}

export function headText(path: string): Promise<string | null> {
  return askHeadText(path).then(
    (text) => (typeof text === 'string' ? text : null),
    () => null,
  )
}

function cachedHead(path: string): Promise<string | null> {
  let pending = headCache.get(path)
  if (!pending) {
    pending = headText(path)
    headCache.set(path, pending)
  }
  return pending
}

// ---------------------------------------------------------------------------------------------
// Git marks

export type GitKind = 'added' | 'modified' | 'deleted'

class GitMarker extends GutterMarker {
  constructor(readonly kind: GitKind) {
    super()
  }
  eq(other: GutterMarker): boolean {
    return other instanceof GitMarker && other.kind === this.kind
  }
  toDOM(): Node {
    const mark = document.createElement('span')
    mark.className = `cm-git cm-git--${this.kind}`
    return mark
  }
}
const gitMarkers: Record<GitKind, GitMarker> = {
  added: new GitMarker('added'),
  modified: new GitMarker('modified'),
  deleted: new GitMarker('deleted'),
}

// Hunks as four numbers (old start, old count, new start, new count; starts from 0) turned into
// the 1-based lines they mark.
export function gitLineMarks(hunks: readonly (readonly number[])[], lines: number): Map<number, GitKind> {
  const marks = new Map<number, GitKind>()
  for (const hunk of hunks) {
    const [, oldCount, newStart, newCount] = hunk
    if (newCount === 0) {
      marks.set(Math.min(newStart + 1, lines), 'deleted')
      continue
    }
    for (let line = newStart + 1; line <= Math.min(newStart + newCount, lines); line++) marks.set(line, oldCount === 0 ? 'added' : 'modified')
  }
  return marks
}

const setGitMarks = StateEffect.define<RangeSet<GutterMarker>>()

export const gitField = StateField.define<RangeSet<GutterMarker>>({
  create: () => RangeSet.empty,
  update(marks, tr) {
    marks = mapRanges(marks, tr.changes)
    for (const effect of tr.effects) if (effect.is(setGitMarks)) marks = effect.value
    return marks
  },
})

function marksFor(state: EditorState, lines: Map<number, GitKind>): RangeSet<GutterMarker> {
  const ranges = [...lines.entries()].sort((a, b) => a[0] - b[0]).map(([line, kind]) => gitMarkers[kind].range(state.doc.line(line).from))
  return RangeSet.of(ranges)
}

function documentPath(state: EditorState): string | null {
  const doc = state.facet(documentFacet)
  return doc ? documentLocation(doc) : null
}

const liveGutters = new Set<{ schedule(ms: number): void }>()

// Empties the HEAD cache and has every editor on screen compare again shortly.
export function refreshGitGutters(): void {
  headCache.clear()
  for (const live of liveGutters) live.schedule(50)
}

const gitPlugin = ViewPlugin.fromClass(
  class {
    timer: ReturnType<typeof setTimeout> | undefined
    constructor(readonly view: EditorView) {
      liveGutters.add(this)
      this.schedule(400)
    }
    schedule(ms: number): void {
      clearTimeout(this.timer)
      this.timer = setTimeout(() => void this.compute(), ms)
    }
    update(update: ViewUpdate): void {
      if (update.docChanged) this.schedule(500)
    }
    clear(): void {
      if (this.view.state.field(gitField).size) this.view.dispatch({ effects: setGitMarks.of(RangeSet.empty) })
    }
    async compute(): Promise<void> {
      const state = this.view.state
      const path = documentPath(state)
      if (!path || settings.git_status === false || state.doc.length > GIT_MAX_CHARS) return this.clear()
      const head = await cachedHead(path)
      if (!liveGutters.has(this)) return
      if (head === null) return this.clear()
      const text = state.doc
      let hunks: unknown
      try {
        hunks = await backend.diffHunks(head, text.toString(), null)
      } catch {
        return
      }
      if (!liveGutters.has(this) || this.view.state.doc !== text || !Array.isArray(hunks)) return
      const rows = hunks.filter((h): h is number[] => Array.isArray(h) && h.length >= 4 && h.every((n) => typeof n === 'number'))
      this.view.dispatch({ effects: setGitMarks.of(marksFor(this.view.state, gitLineMarks(rows, text.lines))) })
    }
    destroy(): void {
      clearTimeout(this.timer)
      liveGutters.delete(this)
    }
  },
)

export const gitGutter: Extension = [
  gitField,
  gitPlugin,
  gutter({ class: 'cm-git-gutter', markers: (view) => view.state.field(gitField) }),
]
