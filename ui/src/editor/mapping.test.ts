import { describe, expect, it } from 'vitest'
import { ChangeSet, MapMode, RangeSet, RangeValue, Text } from '@codemirror/state'
import { Decoration } from '@codemirror/view'
import { mapRanges } from './mapping'

// A mark with the sides and the mode under test, told apart by its name.
class Mark extends RangeValue {
  constructor(
    readonly name: string,
    readonly startSide: number,
    readonly endSide: number,
    readonly mapMode: MapMode = MapMode.TrackDel,
    readonly point = false,
  ) {
    super()
  }
  eq(other: Mark): boolean {
    return this.name === other.name
  }
}

const listed = (set: RangeSet<Mark>) => {
  const out: string[] = []
  for (let cursor = set.iter(); cursor.value; cursor.next()) out.push(`${cursor.value.name}@${cursor.from}-${cursor.to}`)
  return out.sort()
}

describe('mapping ranges through an edit at many places', () => {
  // Marks on every line and an edit at every line: far past the size where the one walk takes
  // over from the library's mapping, whose result it must give.
  const doc = Text.of(Array.from({ length: 600 }, (_, n) => `row ${n} of the table`))
  const at = (n: number) => doc.line(n + 1)
  const marks: [string, (n: number) => [number, number], Mark][] = [
    // Points as the gutters keep them, before or after the text at their place.
    ['point before, kept before', (n) => [at(n).from, at(n).from], new Mark('p1', -1, -1, MapMode.TrackBefore, true)],
    ['point before, kept while not deleted', (n) => [at(n).from, at(n).from], new Mark('p2', -1, -1, MapMode.TrackDel, true)],
    ['point before', (n) => [at(n).from, at(n).from], new Mark('p3', -1, -1, MapMode.Simple, true)],
    ['point after', (n) => [at(n).from, at(n).from], new Mark('p4', 1, 1, MapMode.Simple, true)],
    ['point with two sides', (n) => [at(n).to, at(n).to], new Mark('p5', -1, 1, MapMode.Simple, true)],
    // Spans as the highlighter's marks: not taking text typed at their ends, taking it, nested.
    ['span of the line', (n) => [at(n).from, at(n).to], new Mark('s1', 1, -1)],
    ['span taking text at both ends', (n) => [at(n).from, at(n).to], new Mark('s2', -1, 1)],
    ['span of the line\'s first word', (n) => [at(n).from, at(n).from + 3], new Mark('s3', 1, -1)],
    ['span inside the line', (n) => [at(n).from + 4, at(n).to - 3], new Mark('s4', 1, -1)],
    ['span over the line break', (n) => [at(n).to - 2, Math.min(doc.length, at(n).to + 2)], new Mark('s5', 1, -1)],
  ]
  const edits: [string, (n: number) => { from: number; to?: number; insert?: string } | []][] = [
    ['typing at every line end', (n) => ({ from: at(n).to, insert: 'x' })],
    ['typing at every line start', (n) => ({ from: at(n).from, insert: 'y' })],
    ['a break at every line start', (n) => ({ from: at(n).from, insert: '\n' })],
    ['deleting every line break', (n) => (n < doc.lines - 1 ? { from: at(n).to, to: at(n).to + 1 } : [])],
    ['replacing every line but its first character', (n) => ({ from: at(n).from + 1, to: at(n).to, insert: 'z' })],
    ['deleting each line from its start', (n) => ({ from: at(n).from, to: at(n).from + 3 })],
    ['replacing each line from its start', (n) => ({ from: at(n).from, to: at(n).from + 3, insert: 'cell' })],
    ['deleting each whole line', (n) => ({ from: at(n).from, to: at(n).to })],
  ]
  it.each(edits)('%s', (_, edit) => {
    const changes = ChangeSet.of(Array.from({ length: doc.lines }, (_, n) => edit(n)), doc.length)
    for (const [what, where, mark] of marks) {
      const set = RangeSet.of(Array.from({ length: doc.lines }, (_, n) => mark.range(...where(n))), true)
      expect(listed(mapRanges(set, changes)), what).toEqual(listed(set.map(changes)))
    }
    // The highlighter's own marks, which keep text typed at their ends outside or inside.
    for (const inclusive of [false, true]) {
      const mark = Decoration.mark({ class: 'tok', inclusive })
      const set = RangeSet.of(Array.from({ length: doc.lines }, (_, n) => mark.range(at(n).from, at(n).from + 3)), true)
      const spans = (marks: RangeSet<Decoration>) => {
        const out: number[] = []
        for (let cursor = marks.iter(); cursor.value; cursor.next()) out.push(cursor.from, cursor.to)
        return out
      }
      expect(spans(mapRanges(set, changes))).toEqual(spans(set.map(changes)))
    }
    // All kinds at once, overlapping.
    const all = RangeSet.of(marks.flatMap(([, where, mark]) => Array.from({ length: doc.lines }, (_, n) => mark.range(...where(n)))), true)
    expect(listed(mapRanges(all, changes))).toEqual(listed(all.map(changes)))
  })
})
