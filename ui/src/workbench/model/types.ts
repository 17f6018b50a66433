// The per-window document model: groups of tabs, and the documents the tabs show.
import type { ChangeSet, EditorSelection, EditorState, Extension } from '@codemirror/state'
import type { EditorView } from '@codemirror/view'

export type LayoutName = '1' | '2' | '3' | '4' | 'grid' | 'rows2' | 'rows3'
export type LeftTool = 'project' | 'structure' | 'projects' | 'connections' | 'batches'
export type BottomTool = 'problems' | 'git' | 'find' | 'terminal' | 'analysis'
export type LineEnding = 'lf' | 'crlf' | 'cr'

// A file's identity as the back end sees it; sent back unchanged to detect changes made outside.
export interface Fingerprint {
  size: number
  modified: string | null
  fileId: string | null
  samples: number
  /** A server file's: the digest of the bytes read or written with this stamp. */
  hash?: string | null
  /** A server file's: a second the server's clock had reached before those bytes were. */
  serverSecond?: number | null
}

// What `text_open` says about a file, ahead of its text.
export interface TextHeader {
  kind: 'text' | 'large' | 'binary'
  path: string
  name: string
  size: number
  encoding: string | null
  bom: boolean
  lineEnding: LineEnding | null
  lossy: boolean
  readonly: boolean
  fingerprint: Fingerprint | null
}

export interface RemoteRef {
  connection: string
  name: string
  color: string | null
  path: string
}

export interface DocFormat {
  useTabs: boolean
  indentSize: number
  readonly: boolean
  infoColumns: boolean
  wrap: boolean | null
}

export interface TextDocument {
  path: string | null
  remote: RemoteRef | null
  name: string
  encoding: string
  bom: boolean
  lineEnding: LineEnding
  fingerprint: Fingerprint | null
  readonly: boolean
  lossy: boolean
  language: string
  languageExt: Extension
  format: DocFormat
  formatDirty: boolean
  state: EditorState | null
  saved: string
  loaded: boolean
  missing: boolean
  config: number
  scrollTop: number
  scrollLeft: number
  infoColumns: boolean
  wrap: boolean | null
  snapshotNeeded: boolean
  // What an unloaded document kept of its state, put back when its text loads again.
  keptSelection: EditorSelection | null
  keptBookmarks: number[]

  // Operations (the model's document functions, reachable from the document itself so that
  // editor features holding only the document can use them).
  text(): string
  firstLine(): string
  dirty(): boolean
  formatOf(text: string): DocFormat
  extensions(): Extension[]
  loadLanguage(view?: EditorView | null): Promise<void>
  reconfigure(view?: EditorView | null): void
  setLanguage(id: string, view?: EditorView | null): Promise<void>
  track(changes: ChangeSet): void
  unload(): void
  load(text: string): void
}

export interface LargeDocInfo {
  id: string
  path: string
  size: number
  encoding: string
  bom: boolean
  agent?: boolean
  pending?: { rudi: string; dir: string } | null
  [key: string]: unknown
}

interface TabBase {
  id: string
  title: string
  dirty: boolean
  preview: boolean
}

export interface TextTab extends TabBase {
  kind: 'text'
  doc: TextDocument
  untitledNumber: number | null
  consult: boolean
}

export interface LargeTab extends TabBase {
  kind: 'large'
  info: LargeDocInfo
  state: { view: unknown; modified: boolean } | null
  restore: unknown
  initial: { line: number | null; col: number | null; search: string | null; bench: boolean } | null
}

export interface CompareTab extends TabBase {
  kind: 'compare'
  spec: { mode: 'text' | 'large' | 'folders'; [key: string]: unknown }
}

export type Tab = TextTab | LargeTab | CompareTab

export interface EditorGroup {
  id: string
  tabs: Tab[]
  activeId: string | null
  cursor: number
  version: number
}

export interface Workspace {
  groups: EditorGroup[]
  activeGroup: number
  layout: LayoutName
  sizes: number[]
  focusMode: boolean
  distractionFree: boolean
  leftTool: LeftTool | null
  bottomTool: BottomTool | null
  bottomMaximized: boolean
  leftWidth: number
  bottomHeight: number
  folders: string[]
}

export interface OpenOptions {
  line?: number | null
  col?: number | null
  search?: string | null
  bench?: boolean
  group?: number | null
  preview?: boolean
  consult?: boolean
  forceText?: boolean
  noFocus?: boolean
}
