// Mapping a set of ranges through an edit made at many places. The library maps each position on
// its own, walking the edit from its start: with hundreds of marks and an edit at thousands of
// cursors that is millions of steps, at every key. Walked in order, one pass along the edit maps
// all the positions; the result is the library's.
import { MapMode, RangeSetBuilder, type ChangeDesc, type RangeSet, type RangeValue } from '@codemirror/state'

// Below this many steps of the library's way it is as quick as the sorting here.
const QUADRATIC_STEPS = 100_000

// One position to map: where it is, which side it keeps, and how it goes when deleted.
interface Place {
  pos: number
  assoc: number
  mode: MapMode
  mapped: number | null
}

export function mapRanges<T extends RangeValue>(set: RangeSet<T>, changes: ChangeDesc): RangeSet<T> {
  if (changes.empty || set.size === 0) return set
  // The edit as the runs it is made of: kept text (insert < 0) and replaced text.
  const runs: number[] = []
  let at = 0
  changes.iterChangedRanges((fromA, toA, fromB, toB) => {
    if (fromA > at) runs.push(fromA - at, -1)
    runs.push(toA - fromA, toB - fromB)
    at = toA
  }, true)
  if (changes.length > at) runs.push(changes.length - at, -1)
  if ((runs.length / 2) * set.size < QUADRATIC_STEPS) return set.map(changes)

  // Each range's ends, as the library maps them: a point by its own mode, a span's ends simply.
  const values: T[] = []
  const starts: Place[] = []
  const ends: Place[] = []
  for (let cursor = set.iter(); cursor.value; cursor.next()) {
    const value = cursor.value
    const point = cursor.from === cursor.to
    values.push(value)
    starts.push({ pos: cursor.from, assoc: value.startSide, mode: point ? value.mapMode : MapMode.Simple, mapped: null })
    ends.push({ pos: cursor.to, assoc: value.endSide, mode: MapMode.Simple, mapped: null })
  }
  // At one place the side before goes first: the walk stops before text inserted there for it,
  // and passes that text for the side after.
  const places = [...starts, ...ends].sort((a, b) => a.pos - b.pos || a.assoc - b.assoc)

  // The steps of ChangeDesc.mapPos, resumed where the previous position stopped.
  let i = 0
  let posA = 0
  let posB = 0
  for (const place of places) {
    const { pos, assoc, mode } = place
    let mapped: number | null | undefined
    for (; i < runs.length; i += 2, posA += runs[i - 2]) {
      const len = runs[i]
      const ins = runs[i + 1]
      const endA = posA + len
      if (ins < 0) {
        if (endA > pos) {
          mapped = posB + (pos - posA)
          break
        }
        posB += len
        continue
      }
      if (
        mode !== MapMode.Simple &&
        endA >= pos &&
        ((mode === MapMode.TrackDel && posA < pos && endA > pos) ||
          (mode === MapMode.TrackBefore && posA < pos) ||
          (mode === MapMode.TrackAfter && endA > pos))
      ) {
        mapped = null
        break
      }
      if (endA > pos || (endA === pos && assoc < 0 && !len)) {
        mapped = pos === posA || assoc < 0 ? posB : posB + ins
        break
      }
      posB += ins
    }
    place.mapped = mapped === undefined ? posB : mapped
  }

  // What the library drops: a point its mode deletes, an end before its start, a span emptied
  // that only kept its insides. What is left may be empty where the library keeps it so (a mark
  // that takes text typed at its ends), which a value's own range() refuses: a builder takes it.
  const out: { from: number; to: number; value: T }[] = []
  for (let k = 0; k < values.length; k++) {
    const value = values[k]
    const from = starts[k].mapped
    if (from === null) continue
    const point = starts[k].pos === ends[k].pos
    const to = point && value.startSide === value.endSide ? from : (ends[k].mapped as number)
    if (point ? to < from : from > to || (from === to && value.startSide > 0 && value.endSide <= 0)) continue
    if ((to - from || value.endSide - value.startSide) < 0) continue
    out.push({ from, to, value })
  }
  out.sort((a, b) => a.from - b.from || a.value.startSide - b.value.startSide)
  const builder = new RangeSetBuilder<T>()
  for (const { from, to, value } of out) builder.add(from, to, value)
  return builder.finish()
}
