import { Text } from '@codemirror/state'
import { describe, expect, it } from 'vitest'
import {
  blockAtLine,
  copyBlockEdit,
  differenceStatus,
  folderStatus,
  isCancelMessage,
  isHeavy,
  progressPercent,
  skipNames,
  stepBlock,
  unchangedStretches,
  wordPairs,
  type ChangeBlock,
  type FolderEntry,
  type Side,
} from './diff'

const doc = (text: string) => Text.of(text.split('\n'))

function apply(text: string, edit: { from: number; to: number; insert: string }): string {
  return text.slice(0, edit.from) + edit.insert + text.slice(edit.to)
}

describe('copying a block to the other side', () => {
  // [case, left, right, block, direction, expected target text]
  const cases: [string, string, string, ChangeBlock, Side, string][] = [
    ['replaces changed lines', 'a\nB\nc\n', 'a\nb\nc\n', [1, 1, 1, 1], 'a', 'a\nB\nc\n'],
    ['replaces a run with a longer one', 'a\nX\nY\nc\n', 'a\nb\nc\n', [1, 2, 1, 1], 'a', 'a\nX\nY\nc\n'],
    ['inserts lines the target lacks', 'a\nb\nc\n', 'a\nc\n', [1, 1, 1, 0], 'a', 'a\nb\nc\n'],
    ['inserts at the start', 'x\na\n', 'a\n', [0, 1, 0, 0], 'a', 'x\na\n'],
    ['appends after a last line with a break', 'a\nb\n', 'a\n', [1, 1, 1, 0], 'a', 'a\nb\n'],
    ['appends after a last line without a break', 'a\nb', 'a', [1, 1, 1, 0], 'a', 'a\nb'],
    ['fills an empty target', 'a\n', '', [0, 1, 0, 0], 'a', 'a\n'],
    ['removes lines the source lacks', 'a\nc\n', 'a\nb\nc\n', [1, 0, 1, 1], 'a', 'a\nc\n'],
    ['removes the last line without a break', 'a', 'a\nb', [1, 0, 1, 1], 'a', 'a'],
    ['removes everything', '', 'a', [0, 0, 0, 1], 'a', ''],
    ['copies to the left', 'a\nb\n', 'a\nB\n', [1, 1, 1, 1], 'b', 'a\nB\n'],
    ['copies missing lines to the left', 'a\n', 'a\nnew\n', [1, 0, 1, 1], 'b', 'a\nnew\n'],
  ]
  it.each(cases)('%s', (_name, left, right, block, from, expected) => {
    const source = from === 'a' ? left : right
    const target = from === 'a' ? right : left
    expect(apply(target, copyBlockEdit(block, from, doc(source), doc(target)))).toBe(expected)
  })
})

describe('stepping between blocks', () => {
  const blocks: ChangeBlock[] = [
    [2, 1, 2, 1],
    [10, 0, 10, 3],
    [20, 2, 23, 0],
  ]
  // [side, caret line, direction, expected index]
  const cases: [Side, number, 1 | -1, number][] = [
    ['a', 0, 1, 0],
    ['a', 2, 1, 1],
    ['a', 10, 1, 2],
    ['a', 20, 1, 0],
    ['a', 30, -1, 2],
    ['a', 20, -1, 1],
    ['a', 2, -1, 2],
    ['b', 10, 1, 2],
    ['b', 23, -1, 1],
  ]
  it.each(cases)('side %s from line %i going %i lands on block %i', (side, line, direction, expected) => {
    expect(stepBlock(blocks, side, line, direction)).toBe(expected)
  })

  it('finds the block at a line, also a block without lines on that side', () => {
    expect([0, 2, 3, 10, 11, 21].map((line) => blockAtLine(blocks, 'a', line))).toEqual([-1, 0, -1, 1, -1, 2])
    expect(blockAtLine(blocks, 'b', 12)).toBe(1)
    expect(stepBlock([], 'a', 0, 1)).toBe(-1)
  })
})

describe('folding the unchanged stretches', () => {
  // [blocks, side, line count, context, expected ranges]
  const cases: [ChangeBlock[], Side, number, number, [number, number][]][] = [
    [[[10, 1, 10, 1]], 'a', 30, 3, [[0, 6], [14, 29]]],
    [[[10, 1, 10, 3]], 'b', 30, 3, [[0, 6], [16, 29]]],
    [[[0, 1, 0, 1], [5, 1, 5, 1]], 'a', 6, 1, [[2, 3]]],
    [[[0, 1, 0, 1], [4, 1, 4, 1]], 'a', 5, 1, []],
    [[[2, 0, 2, 1]], 'a', 4, 0, [[0, 1], [2, 3]]],
    [[], 'a', 10, 3, [[0, 9]]],
  ]
  it.each(cases)('%j on side %s of %i lines with %i context lines', (blocks, side, lines, context, expected) => {
    expect(unchangedStretches(blocks, side, lines, context)).toEqual(expected)
  })
})

describe('word pairs and status texts', () => {
  it('pairs the lines of changed blocks in order, leaving one-sided lines out', () => {
    const a = doc('same\nold one\nold two\ngone\n')
    const b = doc('same\nnew one\nnew two\nextra\n')
    const { pairs, lines } = wordPairs([[1, 2, 1, 3], [3, 1, 4, 0]], a, b)
    expect(pairs).toEqual([['old one', 'new one'], ['old two', 'new two']])
    expect(lines).toEqual([[2, 2], [3, 3]])
  })

  it('calls a line heavy when its changed words cover more than half of it', () => {
    expect(isHeavy([[0, 6]], 10)).toBe(true)
    expect(isHeavy([[0, 2], [4, 6]], 10)).toBe(false)
    expect(isHeavy([], 0)).toBe(false)
  })

  it('says where the caret is among the differences, or how many there are', () => {
    expect([differenceStatus(0, -1), differenceStatus(1, -1), differenceStatus(3, -1), differenceStatus(3, 1)]).toEqual([
      'No differences',
      '1 difference',
      '3 differences',
      'Difference 2 of 3',
    ])
  })

  it('sums up a folder comparison by file states', () => {
    const entry = (rel: string, kind: FolderEntry['kind'], isDir = false): FolderEntry => ({ rel, isDir, kind, leftSize: null, rightSize: null })
    expect(folderStatus([entry('a', 'same')], false)).toBe('No differences')
    expect(
      folderStatus([entry('a', 'different'), entry('b', 'left'), entry('c', 'right'), entry('d', 'right', true)], false),
    ).toBe('1 changed, 2 added, 1 removed')
    expect(folderStatus([], true)).toBe('Comparing folders…')
  })
})

describe('job inputs and records', () => {
  it('passes only exact names to skip, dependency folders only when asked', () => {
    const settings = {
      folder_exclude_patterns: ['.git', '*.tmp', 'build/out', 'node_modules'],
      index_exclude_patterns: ['node_modules', 'vendor', 'dist?', 'a\\b', '[ab]'],
    }
    expect(skipNames(settings, true)).toEqual(['.git', 'node_modules', 'vendor'])
    expect(skipNames(settings, false)).toEqual(['.git', 'node_modules'])
    expect(skipNames({}, true)).toEqual([])
  })

  it('caps progress at 100 and reads any "cancel" as a cancellation', () => {
    expect([progressPercent(1, 3), progressPercent(5, 4), progressPercent(3, 0)]).toEqual([33, 100, 0])
    expect(['cancelled', 'Job Canceled', 'No such file (os error 2)'].map(isCancelMessage)).toEqual([true, true, false])
  })
})
