// The session record of a window: what `session_write` keeps and `restoreSession` reads back.
import type { BottomTool, Fingerprint, LayoutName, LeftTool, RemoteRef, TextDocument } from '../model/types'
import type { SelectionRecord } from './model-link'

export const SESSION_VERSION = 2

export interface TextTabRecord {
  kind: 'text'
  id: string
  title: string
  preview: boolean
  dirty: boolean
  consult: boolean
  untitledNumber: number | null
  path: string | null
  remote: RemoteRef | null
  name: string
  encoding: string
  bom: boolean
  lineEnding: TextDocument['lineEnding']
  fingerprint: Fingerprint | null
  readonly: boolean
  language: string
  wrap: boolean | null
  infoColumns: boolean
  selection: SelectionRecord | null
  scrollTop: number
  scrollLeft: number
  bookmarks: number[]
  buffer: string | null
  history: string | null
}

export interface LargeTabRecord {
  kind: 'large'
  id: string
  title: string
  path: string
  view: unknown
}

// One side of a text comparison as kept: a tab's document also names its file, so the side
// can fall back to the file when that tab does not come back.
export type CompareSideRecord =
  | { kind: 'doc'; tabId: string; label: string; path: string | null }
  | { kind: 'file'; path: string; label: string }
  | { kind: 'text'; text: string; label: string; language: string | null; savedOf?: string }

export interface CompareTabRecord {
  kind: 'compare'
  id: string
  title: string
  spec:
    | { mode: 'text'; left: CompareSideRecord; right: CompareSideRecord }
    | { mode: 'large' | 'folders'; left: string; right: string }
}

export type TabRecord = TextTabRecord | LargeTabRecord | CompareTabRecord

export interface SessionRecord {
  version: number
  groups: { tabs: TabRecord[]; active: string | null }[]
  activeGroup: number
  layout: LayoutName
  sizes: number[]
  focusMode: boolean
  leftTool: LeftTool | null
  bottomTool: BottomTool | null
  leftWidth: number
  bottomHeight: number
  folders: string[]
  recent: string[]
  mru: string[]
  untitledCount: number
  project: { path: string; name: string } | null
  consult: { root: string; name: string } | null
  consultSplit: number
  terminals: unknown[]
  // The project tree's expanded folders (its roots are always expanded).
  expanded: string[]
}

const LAYOUTS: readonly string[] = ['1', '2', '3', '4', 'grid', 'rows2', 'rows3']
const LEFT_TOOLS: readonly string[] = ['project', 'structure', 'projects', 'connections', 'batches']
const BOTTOM_TOOLS: readonly string[] = ['problems', 'git', 'find', 'terminal', 'analysis']

type Loose = Record<string, unknown>

const isObject = (v: unknown): v is Loose => typeof v === 'object' && v !== null && !Array.isArray(v)
const text = (v: unknown, fallback = ''): string => (typeof v === 'string' ? v : fallback)
const textOrNull = (v: unknown): string | null => (typeof v === 'string' ? v : null)
const flag = (v: unknown, fallback = false): boolean => (typeof v === 'boolean' ? v : fallback)
const number = (v: unknown, fallback: number): number => (typeof v === 'number' && Number.isFinite(v) ? v : fallback)
const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [])

function selectionOf(v: unknown): SelectionRecord | null {
  if (!isObject(v) || !Array.isArray(v.ranges)) return null
  const ranges = v.ranges
    .filter(isObject)
    .map((r) => ({ anchor: number(r.anchor, 0), head: number(r.head, 0) }))
  return ranges.length ? { ranges, main: number(v.main, 0) } : null
}

function remoteOf(v: unknown): RemoteRef | null {
  if (!isObject(v) || typeof v.connection !== 'string' || typeof v.path !== 'string') return null
  return { connection: v.connection, path: v.path, name: text(v.name), color: textOrNull(v.color) }
}

function compareSideOf(v: unknown): CompareSideRecord | null {
  if (!isObject(v)) return null
  const label = text(v.label)
  if (v.kind === 'doc' && typeof v.tabId === 'string') return { kind: 'doc', tabId: v.tabId, label, path: textOrNull(v.path) }
  if (v.kind === 'file' && typeof v.path === 'string') return { kind: 'file', path: v.path, label }
  if (v.kind === 'text' && typeof v.text === 'string') {
    const side: CompareSideRecord = { kind: 'text', text: v.text, label, language: textOrNull(v.language) }
    if (typeof v.savedOf === 'string') side.savedOf = v.savedOf
    return side
  }
  return null
}

function compareRecordOf(v: Loose): CompareTabRecord | null {
  const spec = isObject(v.spec) ? v.spec : null
  if (!spec) return null
  if (spec.mode === 'text') {
    const left = compareSideOf(spec.left)
    const right = compareSideOf(spec.right)
    return left && right ? { kind: 'compare', id: text(v.id), title: text(v.title), spec: { mode: 'text', left, right } } : null
  }
  if ((spec.mode === 'large' || spec.mode === 'folders') && typeof spec.left === 'string' && typeof spec.right === 'string')
    return { kind: 'compare', id: text(v.id), title: text(v.title), spec: { mode: spec.mode, left: spec.left, right: spec.right } }
  return null
}

function tabRecordOf(v: unknown): TabRecord | null {
  if (!isObject(v)) return null
  if (v.kind === 'compare') return compareRecordOf(v)
  if (v.kind === 'large') {
    if (typeof v.path !== 'string') return null
    return { kind: 'large', id: text(v.id), title: text(v.title), path: v.path, view: v.view ?? null }
  }
  if (v.kind !== undefined && v.kind !== 'text') return null
  const lineEnding = v.lineEnding === 'crlf' || v.lineEnding === 'cr' ? v.lineEnding : 'lf'
  const untitled = typeof v.untitledNumber === 'number' ? v.untitledNumber : null
  const path = textOrNull(v.path)
  const remote = remoteOf(v.remote)
  // A record naming neither a file nor kept text has nothing to show.
  if (!path && !remote && untitled === null && typeof v.buffer !== 'string') return null
  return {
    kind: 'text',
    id: text(v.id),
    title: text(v.title),
    preview: flag(v.preview),
    dirty: flag(v.dirty),
    consult: flag(v.consult),
    untitledNumber: untitled,
    path,
    remote,
    name: text(v.name),
    encoding: text(v.encoding, 'utf-8'),
    bom: flag(v.bom),
    lineEnding,
    fingerprint: isObject(v.fingerprint) ? (v.fingerprint as unknown as Fingerprint) : null,
    readonly: flag(v.readonly),
    language: text(v.language, 'plaintext'),
    wrap: typeof v.wrap === 'boolean' ? v.wrap : null,
    infoColumns: flag(v.infoColumns),
    selection: selectionOf(v.selection),
    scrollTop: number(v.scrollTop, 0),
    scrollLeft: number(v.scrollLeft, 0),
    bookmarks: Array.isArray(v.bookmarks) ? v.bookmarks.filter((n): n is number => typeof n === 'number') : [],
    buffer: textOrNull(v.buffer),
    history: textOrNull(v.history),
  }
}

/**
 * Reads a stored session, whatever an earlier or damaged run left: every field is checked and
 * falls back to the fresh window's value. Null when the value is no session at all.
 */
export function readSessionRecord(value: unknown): SessionRecord | null {
  if (!isObject(value)) return null
  if (value.version === 1) {
    // The first form kept a single large file.
    const large = isObject(value.large) ? value.large : value
    if (typeof large.path !== 'string') return null
    value = { version: 2, groups: [{ tabs: [{ kind: 'large', id: 'l0', title: '', path: large.path }], active: 'l0' }] }
  } else if (value.version !== SESSION_VERSION) return null
  const v = value as Loose
  const groups = (Array.isArray(v.groups) ? v.groups : []).filter(isObject).map((g) => {
    const tabs = (Array.isArray(g.tabs) ? g.tabs : []).map(tabRecordOf).filter((t): t is TabRecord => t !== null)
    return { tabs, active: textOrNull(g.active) }
  })
  const consult = isObject(v.consult) && typeof v.consult.root === 'string' ? { root: v.consult.root, name: text(v.consult.name) } : null
  const project = isObject(v.project) && typeof v.project.path === 'string' ? { path: v.project.path, name: text(v.project.name) } : null
  const leftTool = v.leftTool === null ? null : LEFT_TOOLS.includes(text(v.leftTool)) ? (v.leftTool as LeftTool) : 'project'
  return {
    version: SESSION_VERSION,
    groups,
    activeGroup: Math.max(0, Math.floor(number(v.activeGroup, 0))),
    layout: LAYOUTS.includes(text(v.layout)) ? (v.layout as LayoutName) : '1',
    sizes: Array.isArray(v.sizes) && v.sizes.every((n) => typeof n === 'number' && n > 0) ? (v.sizes as number[]) : [],
    focusMode: flag(v.focusMode),
    leftTool,
    bottomTool: BOTTOM_TOOLS.includes(text(v.bottomTool)) ? (v.bottomTool as BottomTool) : null,
    leftWidth: number(v.leftWidth, 300),
    bottomHeight: number(v.bottomHeight, 240),
    folders: texts(v.folders),
    recent: texts(v.recent).slice(0, 50),
    mru: texts(v.mru),
    untitledCount: Math.max(0, Math.floor(number(v.untitledCount, 0))),
    project,
    consult,
    consultSplit: Math.min(0.85, Math.max(0.15, number(v.consultSplit, 0.5))),
    terminals: Array.isArray(v.terminals) ? v.terminals : [],
    expanded: texts(v.expanded),
  }
}

export function isTextRecord(record: TabRecord): record is TextTabRecord {
  return record.kind === 'text'
}

