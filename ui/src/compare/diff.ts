// The pure side of comparisons: change blocks as the back end gives them, what each side shows of
// them, stepping between them, copying one to the other side, and the status texts.
import type { Text } from '@codemirror/state'
import { plural, translate } from '../i18n'
import type { JsonObject } from '../settings/jsonc'

// [old start, old count, new start, new count]; starts are 0-based line indexes.
export type ChangeBlock = [number, number, number, number]
export type Side = 'a' | 'b'
export type BlockKind = 'added' | 'removed' | 'changed'

export interface DiffOptions {
  ignoreTrim: boolean
  ignoreAllSpace: boolean
  ignoreCase: boolean
}

export function diffOptionsFrom(settings: JsonObject): DiffOptions {
  return {
    ignoreTrim: settings.compare_ignore_trim === true,
    ignoreAllSpace: settings.compare_ignore_all_space === true,
    ignoreCase: settings.compare_ignore_case === true,
  }
}

export function isChangeBlock(value: unknown): value is ChangeBlock {
  return Array.isArray(value) && value.length === 4 && value.every((n) => Number.isInteger(n) && n >= 0)
}

export function blockKind(block: ChangeBlock): BlockKind {
  if (block[1] === 0) return 'added'
  if (block[3] === 0) return 'removed'
  return 'changed'
}

// A block as one side sees it: its own lines and how many the other side has there.
export function sideOf(block: ChangeBlock, side: Side): { start: number; count: number; other: number } {
  return side === 'a'
    ? { start: block[0], count: block[1], other: block[3] }
    : { start: block[2], count: block[3], other: block[1] }
}

export interface BlockCounts {
  added: number
  removed: number
  changed: number
}

export function countBlocks(blocks: readonly ChangeBlock[]): BlockCounts {
  const counts: BlockCounts = { added: 0, removed: 0, changed: 0 }
  for (const block of blocks) counts[blockKind(block)] += 1
  return counts
}

/**
 * The block to go to from a caret on `line` (0-based) of one side: the first block starting after
 * the line going forward, the last starting before it going back, wrapping around at the ends.
 * Answers -1 when there is no block.
 */
export function stepBlock(blocks: readonly ChangeBlock[], side: Side, line: number, direction: 1 | -1): number {
  if (blocks.length === 0) return -1
  const starts = blocks.map((block) => sideOf(block, side).start)
  if (direction > 0) {
    const next = starts.findIndex((start) => start > line)
    return next < 0 ? 0 : next
  }
  for (let i = starts.length - 1; i >= 0; i -= 1) if (starts[i] < line) return i
  return starts.length - 1
}

// The block that holds a line of one side (or sits right at it, for a block without lines there).
export function blockAtLine(blocks: readonly ChangeBlock[], side: Side, line: number): number {
  return blocks.findIndex((block) => {
    const { start, count } = sideOf(block, side)
    return count === 0 ? line === start : line >= start && line < start + count
  })
}

export interface TextEdit {
  from: number
  to: number
  insert: string
}

/**
 * The edit that makes the target side's lines of a block equal to the source side's. Lines are
 * those of the back end's line cutting: a text's final line break starts no line of its own, so
 * a start at the line count means "at the end".
 */
export function copyBlockEdit(block: ChangeBlock, from: Side, source: Text, target: Text): TextEdit {
  const src = sideOf(block, from)
  const dst = sideOf(block, from === 'a' ? 'b' : 'a')
  const text =
    src.count > 0 ? source.sliceString(source.line(src.start + 1).from, source.line(src.start + src.count).to) : null
  if (dst.count > 0) {
    const start = target.line(dst.start + 1).from
    const end = target.line(dst.start + dst.count).to
    if (text !== null) return { from: start, to: end, insert: text }
    // Removing whole lines takes one line break with them: the following one, else the one before.
    if (dst.start + dst.count < target.lines) return { from: start, to: target.line(dst.start + dst.count + 1).from, insert: '' }
    return { from: dst.start > 0 ? target.line(dst.start).to : 0, to: end, insert: '' }
  }
  if (text === null) return { from: 0, to: 0, insert: '' }
  if (dst.start < target.lines) {
    const at = target.line(dst.start + 1).from
    // A start past the last real line of a text that ends with a line break lands on its empty
    // last line: the lines go in front of it, each with its own break.
    return { from: at, to: at, insert: text + '\n' }
  }
  return { from: target.length, to: target.length, insert: (target.length > 0 ? '\n' : '') + text }
}

// The pairs of lines whose words are compared: the lines of changed blocks, matched in order.
export function wordPairs(
  blocks: readonly ChangeBlock[],
  a: Text,
  b: Text,
  limit = 2000,
): { pairs: [string, string][]; lines: [number, number][] } {
  const pairs: [string, string][] = []
  const lines: [number, number][] = []
  for (const block of blocks) {
    const n = Math.min(block[1], block[3])
    for (let i = 0; i < n && pairs.length < limit; i += 1) {
      const la = block[0] + i + 1
      const lb = block[2] + i + 1
      if (la > a.lines || lb > b.lines) break
      pairs.push([a.line(la).text, b.line(lb).text])
      lines.push([la, lb])
    }
  }
  return { pairs, lines }
}

/**
 * The 0-based line ranges [first, last] of one side that "only differences" folds: the unchanged
 * stretches between blocks, less `context` lines next to each block. Both sides get ranges of the
 * same lengths, so folding them keeps the sides level. Stretches too short to gain anything stay.
 */
export function unchangedStretches(blocks: readonly ChangeBlock[], side: Side, lines: number, context: number): [number, number][] {
  const out: [number, number][] = []
  let from = 0
  const stretch = (start: number, end: number, atStart: boolean, atEnd: boolean) => {
    const first = atStart ? start : start + context
    const last = (atEnd ? end : end - context) - 1
    // Folding keeps the first line visible (it carries the fold mark): fold at least two lines.
    if (last - first >= 1) out.push([first, last])
  }
  for (const block of blocks) {
    const { start, count } = sideOf(block, side)
    stretch(from, start, from === 0, false)
    from = start + count
  }
  stretch(from, lines, from === 0, true)
  return out
}

// A line counts as heavily changed when its changed words cover more than half of it.
export function isHeavy(ranges: readonly [number, number][], length: number): boolean {
  if (length === 0) return false
  const covered = ranges.reduce((sum, [from, to]) => sum + Math.max(0, to - from), 0)
  return covered * 2 > length
}

/** The status text of a comparison: the position among its differences, or how many there are. */
export function differenceStatus(count: number, current: number): string {
  if (count === 0) return translate('compare.status.identical')
  if (current >= 0 && current < count) return translate('compare.status.position', { n: current + 1, count })
  return plural(count, 'compare.status.count.one', 'compare.status.count.other')
}

export interface FolderEntry {
  rel: string
  isDir: boolean
  kind: 'left' | 'right' | 'different' | 'same'
  leftSize: number | null
  rightSize: number | null
}

export type EntryState = 'added' | 'removed' | 'changed' | 'same'

// Only on the left is what the right lacks ("removed"), only on the right what it gained.
export function entryState(entry: FolderEntry): EntryState {
  switch (entry.kind) {
    case 'left':
      return 'removed'
    case 'right':
      return 'added'
    case 'different':
      return 'changed'
    default:
      return 'same'
  }
}

export function folderStatus(entries: readonly FolderEntry[], running: boolean): string {
  if (running) return translate('compare.folder.running')
  // A folder on one side only is one row standing for all it holds.
  const counts = { added: 0, removed: 0, changed: 0, same: 0 }
  for (const entry of entries) counts[entryState(entry)] += 1
  if (counts.added + counts.removed + counts.changed === 0) return translate('compare.status.identical')
  return translate('compare.folder.summary', counts)
}

// Names of the exclusion settings that can be passed as exact names: patterns with wildcards,
// brackets or separators are left out, since the folder walk matches names only.
export function skipNames(settings: JsonObject, skipDependencies: boolean): string[] {
  const lists = [settings.folder_exclude_patterns, skipDependencies ? settings.index_exclude_patterns : undefined]
  const names: string[] = []
  for (const list of lists) {
    if (!Array.isArray(list)) continue
    for (const item of list)
      if (typeof item === 'string' && item !== '' && !/[*?[/\\]/.test(item) && !names.includes(item)) names.push(item)
  }
  return names
}

// Joins a folder and a relative path with one "/".
export function joinPath(folder: string, rel: string): string {
  return folder.endsWith('/') ? folder + rel : `${folder}/${rel}`
}

// A large compare's progress as a whole percentage, at most 100.
export function progressPercent(done: number, total: number): number {
  if (!(total > 0)) return 0
  return Math.min(100, Math.floor((done * 100) / total))
}

// "cancel" anywhere in an error message, in any case, is a cancellation, not a failure.
export function isCancelMessage(message: string): boolean {
  return /cancel/i.test(message)
}
