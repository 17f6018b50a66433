// Find in files: the form, the streamed result list of the last search, and the selected match.
// One search runs at a time; starting another cancels the one before, and records of an older
// search that still arrive are dropped.
import { markRaw, reactive, ref } from 'vue'

import { backend } from '../backend'
import { errorText, plural, translate } from '../i18n'
import { settingsStore } from '../settings'
import { openPath, workspace } from '../workbench/model'

export interface FindRequest {
  pattern: string
  regex: boolean
  caseSensitive: boolean
  wholeWord: boolean
  masks: string[]
  roots: string[]
  filters: { folderExcludes: string[]; fileExcludes: string[]; showHidden: boolean; useGitignore: boolean }
  maxResults: number
  maxFileSize: number | null
}

export interface FindMatch {
  path: string
  line: number
  text: string
  offset: number
  ranges: [number, number][]
}

// A root the search could not wholly look in: it could not be searched at all (error), or some
// files or folders below it could not be read (count, the first of them in samples).
export interface UnsearchedRoot {
  root: string
  error?: string
  count?: number
  samples: string[]
}

type SearchEvent =
  | { kind: 'batch'; matches: FindMatch[]; limited?: string[] }
  | { kind: 'done'; files: number; lines: number; limited?: number; truncated: boolean; cancelled: boolean; unsearched?: UnsearchedRoot[] }
  | { kind: 'error'; message: string }

export const MAX_RESULTS = 5000
export const SHOWN_ROWS = 2000
export const SEARCH_DELAY_MS = 250

export const findState = reactive({
  pattern: '',
  regex: false,
  caseSensitive: false,
  wholeWord: false,
  masks: '',
  folder: null as string | null,
  replacement: '',
})

export const findResults = reactive({
  matches: [] as FindMatch[],
  // The request whose matches are shown: a replace works on exactly these.
  request: null as FindRequest | null,
  running: false,
  finished: false,
  files: 0,
  lines: 0,
  // Files whose search stopped where the expression ran into its match limit, and their count.
  limited: [] as string[],
  limitedFiles: 0,
  truncated: false,
  cancelled: false,
  error: null as string | null,
  unsearched: [] as UnsearchedRoot[],
})

export const findResultIndex = ref(-1)

export function splitMasks(text: string): string[] {
  return text
    .split(/[,;]/)
    .map((piece) => piece.trim())
    .filter((piece) => piece !== '')
}

function list(value: unknown): string[] {
  return Array.isArray(value) ? value.map(String) : []
}

/** The request for the form as it stands, or null when there is nothing to search. */
export function buildRequest(): FindRequest | null {
  const roots = findState.folder ? [findState.folder] : [...workspace.folders]
  if (findState.pattern === '' || roots.length === 0) return null
  const s = settingsStore.settings
  const threshold = Number(s.large_file_threshold_mb)
  return {
    pattern: findState.pattern,
    regex: findState.regex,
    caseSensitive: findState.caseSensitive,
    wholeWord: findState.wholeWord,
    masks: splitMasks(findState.masks),
    roots,
    filters: {
      folderExcludes: [...list(s.folder_exclude_patterns), ...list(s.index_exclude_patterns)],
      fileExcludes: list(s.file_exclude_patterns),
      showHidden: s.show_hidden_files === true,
      useGitignore: s.search_use_gitignore !== false,
    },
    maxResults: MAX_RESULTS,
    maxFileSize: Number.isFinite(threshold) && threshold > 0 ? Math.round(threshold * 1048576) : null,
  }
}

// Matches stay ordered by path, then line, whatever order the batches come in.
function byPathThenLine(a: FindMatch, b: FindMatch): number {
  if (a.path !== b.path) return a.path < b.path ? -1 : 1
  return a.line - b.line
}

// A batch holds each file's lines together and in order, so it is sorted a file at a time; any
// other batch is sorted whole.
function sortedBatch(added: FindMatch[]): FindMatch[] {
  const starts: number[] = []
  for (let i = 0; i < added.length; i++) {
    if (i === 0 || added[i].path !== added[i - 1].path) starts.push(i)
    else if (added[i].line < added[i - 1].line) return [...added].sort(byPathThenLine)
  }
  starts.sort((a, b) => (added[a].path < added[b].path ? -1 : added[a].path > added[b].path ? 1 : 0))
  const out: FindMatch[] = new Array(added.length)
  let at = 0
  for (let k = 0; k < starts.length; k++) {
    if (k > 0 && added[starts[k]].path === added[starts[k - 1]].path) return [...added].sort(byPathThenLine)
    for (let i = starts[k]; i < added.length && (i === starts[k] || added[i].path === added[starts[k]].path); i++) out[at++] = added[i]
  }
  return out
}

// The first index from `low` whose match comes after `match`.
function placeAfter(kept: FindMatch[], match: FindMatch, low: number): number {
  let high = kept.length
  while (low < high) {
    const mid = (low + high) >>> 1
    if (byPathThenLine(kept[mid], match) <= 0) low = mid + 1
    else high = mid
  }
  return low
}

// The batch merged into the kept list: each file placed by a binary search, so the cost is the
// copy of the list, not a comparison per kept match.
function mergeSorted(kept: FindMatch[], added: FindMatch[]): FindMatch[] {
  const fresh = sortedBatch(added)
  if (!kept.length) return fresh
  if (byPathThenLine(kept[kept.length - 1], fresh[0]) <= 0) return kept.concat(fresh)
  const out: FindMatch[] = new Array(kept.length + fresh.length)
  let at = 0
  let i = 0
  for (let j = 0; j < fresh.length; j++) {
    const match = fresh[j]
    // Kept matches of another path sort wholly before or after this file's lines.
    const samePath = j > 0 && match.path === fresh[j - 1].path && (i >= kept.length || kept[i].path !== match.path)
    if (!samePath) {
      const until = placeAfter(kept, match, i)
      while (i < until) out[at++] = kept[i++]
    }
    out[at++] = match
  }
  while (i < kept.length) out[at++] = kept[i++]
  return out
}

let generation = 0
let currentJob: number | null = null
let cancelWanted = false
let timer: ReturnType<typeof setTimeout> | undefined

function clearResults(request: FindRequest | null): void {
  findResults.matches = []
  findResults.request = request
  findResults.running = false
  findResults.finished = false
  findResults.files = 0
  findResults.lines = 0
  findResults.limited = []
  findResults.limitedFiles = 0
  findResults.truncated = false
  findResults.cancelled = false
  findResults.error = null
  findResults.unsearched = []
  findResultIndex.value = -1
}

function cancelJob(id: number | null): void {
  if (id === null) return
  // A job that already ended, or a window without a back end, has nothing to stop.
  try {
    void (backend.findCancel(id) as Promise<unknown>).catch(() => undefined)
  } catch {
    // Nothing to stop.
  }
}

function receive(event: SearchEvent): void {
  if (event.kind === 'batch') {
    // Kept raw: the list is only ever replaced whole, and a reactive proxy over hundreds of
    // thousands of records would cost the page more than the search.
    if (Array.isArray(event.matches) && event.matches.length) findResults.matches = markRaw(mergeSorted(findResults.matches, event.matches))
    if (Array.isArray(event.limited)) {
      for (const path of event.limited) if (!findResults.limited.includes(String(path))) findResults.limited.push(String(path))
      findResults.limitedFiles = findResults.limited.length
    }
    return
  }
  findResults.running = false
  findResults.finished = true
  if (event.kind === 'done') {
    findResults.files = event.files
    findResults.lines = event.lines
    findResults.limitedFiles = Math.max(Number(event.limited ?? 0) || 0, findResults.limited.length)
    findResults.truncated = event.truncated
    findResults.cancelled = event.cancelled
    findResults.unsearched = Array.isArray(event.unsearched) ? event.unsearched.map(readUnsearched) : []
  } else {
    findResults.error = searchErrorText(String(event.message ?? ''))
  }
}

function readUnsearched(value: UnsearchedRoot): UnsearchedRoot {
  const root: UnsearchedRoot = { root: String(value?.root ?? ''), samples: list(value?.samples) }
  if (value?.error !== undefined) root.error = String(value.error)
  else root.count = Number(value?.count ?? 0) || 0
  return root
}

/** What the last search could not look in, one line each: a root, then the first paths below one. */
export function unsearchedNotes(): string[] {
  const out: string[] = []
  for (const u of findResults.unsearched) {
    if (u.error !== undefined) {
      out.push(translate('find.unsearched.root', { root: u.root, reason: u.error }))
      continue
    }
    out.push(plural(u.count ?? 0, 'find.unsearched.some.one', 'find.unsearched.some.other', { root: u.root }))
    for (const sample of u.samples) out.push(translate('find.unsearched.sample', { sample }))
  }
  return out
}

// The search reports a refused expression in the back end's words; the window says it in its own.
const INVALID_PATTERN = 'invalid pattern: '
function searchErrorText(message: string): string {
  if (!message.startsWith(INVALID_PATTERN)) return message
  return errorText({ rudi: 'search.pattern', message, detail: message.slice(INVALID_PATTERN.length) })
}

/** Starts a search for the form now; an empty pattern or no folder only clears the list. */
export function runFind(): Promise<void> {
  return searchFor(buildRequest())
}

/** Starts a search for `request` in place of the last one; null only clears the list. */
export async function searchFor(request: FindRequest | null): Promise<void> {
  clearTimeout(timer)
  timer = undefined
  const mine = ++generation
  cancelJob(currentJob)
  currentJob = null
  cancelWanted = false
  clearResults(request)
  if (!request) return
  findResults.running = true
  try {
    const id = (await backend.findInFiles(request, (event: SearchEvent) => {
      if (mine === generation) receive(event)
    })) as number
    if (mine !== generation) return cancelJob(id)
    currentJob = id
    if (cancelWanted) cancelJob(id)
  } catch (failure) {
    if (mine !== generation) return
    findResults.running = false
    findResults.finished = true
    findResults.error = errorText(failure)
  }
}

/** Searches again once the form has been still for a moment. */
export function scheduleFind(): void {
  clearTimeout(timer)
  timer = setTimeout(() => {
    timer = undefined
    void runFind()
  }, SEARCH_DELAY_MS)
}

/** Whether a change of the form waits for its search (the list shows an older one). */
export function findScheduled(): boolean {
  return timer !== undefined
}

/** Stops the running search; what arrived stays, and its end arrives as a cancelled "done". */
export function cancelFind(): void {
  clearTimeout(timer)
  timer = undefined
  if (!findResults.running) return
  if (currentJob === null) cancelWanted = true
  else cancelJob(currentJob)
}

/** Drops the list and any search in flight (the window's folders went away, say). */
export function resetFind(): void {
  clearTimeout(timer)
  timer = undefined
  generation += 1
  cancelJob(currentJob)
  currentJob = null
  clearResults(null)
}

const lineCount = (n: number) => plural(n, 'find.lines.one', 'find.lines.other')
export const fileCount = (n: number) => plural(n, 'find.files.one', 'find.files.other')

/** What the last search came to: its error, that it runs, no match, or its counts. */
export function resultStatus(): string {
  if (findResults.error) return findResults.error
  if (findResults.running) return translate('find.panel.searching')
  if (!findResults.finished) return ''
  if (!findResults.matches.length) return translate(findResults.unsearched.length ? 'find.noneWhereSearched' : 'find.none')
  if (findResults.cancelled) {
    const files = new Set(findResults.matches.map((m) => m.path)).size
    return translate('find.panel.stopped', { lines: lineCount(findResults.matches.length), files: fileCount(files) })
  }
  return translate('find.footer', { lines: lineCount(findResults.lines), files: fileCount(findResults.files) })
}

/** A matching line's text cut into plain and matched runs. */
export function matchRuns(match: FindMatch): { text: string; marked: boolean }[] {
  const out: { text: string; marked: boolean }[] = []
  let at = 0
  for (const [start, end] of match.ranges) {
    if (start < at || end > match.text.length) continue
    if (start > at) out.push({ text: match.text.slice(at, start), marked: false })
    if (end > start) out.push({ text: match.text.slice(start, end), marked: true })
    at = end
  }
  if (at < match.text.length) out.push({ text: match.text.slice(at), marked: false })
  return out
}

// The column of a match in its whole line, counted from 1.
export function matchColumn(match: FindMatch): number {
  return match.offset + (match.ranges[0]?.[0] ?? 0) + 1
}

export function openMatch(index: number, options: { noFocus?: boolean } = {}): Promise<unknown> {
  const match = findResults.matches[index]
  if (!match) return Promise.resolve(undefined)
  findResultIndex.value = index
  return openPath(match.path, { line: match.line, col: matchColumn(match), noFocus: options.noFocus })
}

/** Moves the selected match by `step` with wrap-around and opens it; nothing without results. */
export function stepResult(step: number): Promise<unknown> {
  const count = findResults.matches.length
  if (!count) return Promise.resolve(undefined)
  const at = findResultIndex.value < 0 ? (step > 0 ? -1 : count) : findResultIndex.value
  return openMatch((((at + step) % count) + count) % count)
}
