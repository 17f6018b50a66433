// The palette's fuzzy matcher and ranking: a greedy subsequence match that favours word starts,
// runs and early, short, literal hits.
export interface FuzzyMatch {
  score: number
  marks: number[]
}

const separators = new Set([' ', '\t', '-', '_', '.', '/', '\\', ':'])

function isWordStart(text: string, i: number): boolean {
  if (i === 0) return true
  const before = text[i - 1]
  if (separators.has(before) || /\s/.test(before)) return true
  const c = text[i]
  return c !== c.toLowerCase() && before === before.toLowerCase()
}

export function fuzzyMatch(query: string, text: string): FuzzyMatch | null {
  if (!query) return { score: 0, marks: [] }
  const q = query.toLowerCase()
  const lower = text.toLowerCase()
  const marks: number[] = []
  let score = 0
  let at = 0
  for (let i = 0; i < text.length && at < q.length; i++) {
    if (lower[i] !== q[at]) continue
    score += 1
    if (isWordStart(text, i)) score += 6
    if (marks.length && marks[marks.length - 1] === i - 1) score += 4
    marks.push(i)
    at += 1
  }
  if (at < q.length) return null
  score -= 0.02 * text.length + 0.1 * marks[0]
  if (lower.includes(q)) score += 10
  return { score, marks }
}

export interface Rankable {
  kind: string
  label: string
  detail?: string
  score?: number
  marks?: number[] | null
}

export function rankItems<T extends Rankable>(items: readonly T[], query: string, limit = 300): T[] {
  const q = query.trim()
  if (!q) return items.slice(0, limit)
  const ranked: T[] = []
  for (const item of items) {
    const onLabel = fuzzyMatch(q, item.label)
    const onDetail = onLabel || !item.detail ? null : fuzzyMatch(q, item.detail)
    const match = onLabel ?? onDetail
    if (!match) continue
    ranked.push({ ...item, score: match.score + (item.kind === 'tab' ? 5 : 0), marks: onLabel ? onLabel.marks : null })
  }
  // Array.prototype.sort is stable: equal scores keep their source order.
  ranked.sort((a, b) => (b.score ?? 0) - (a.score ?? 0))
  return exactLabelsFirst(ranked, q).slice(0, limit)
}

// A label that is exactly the typed text ("messy.js") comes before every fuzzy hit, whatever
// bonus an open tab or a longer name ("messy.json") has; the rest keep their order.
export function exactLabelsFirst<T extends Rankable>(items: readonly T[], query: string): T[] {
  const q = query.trim()
  const exact = items.filter((item) => item.label === q)
  return exact.length ? [...exact, ...items.filter((item) => item.label !== q)] : [...items]
}

// "12", "12:5", " 12 , 5 ": a line and an optional column; null when the text has no leading number.
export function parseLineTarget(text: string): { line: number; col: number | null } | null {
  const m = /^\s*(\d+)(?:\s*[:,]\s*(\d+))?/.exec(text)
  if (!m) return null
  return { line: Number(m[1]), col: m[2] === undefined ? null : Number(m[2]) }
}

// The selection after a step, wrapped into the list.
export function wrapIndex(index: number, step: number, length: number): number {
  if (length <= 0) return 0
  return (((index + step) % length) + length) % length
}

// Runs of consecutive marked characters, for drawing them in bold.
export function markedRuns(label: string, marks: readonly number[] | null | undefined): { text: string; marked: boolean }[] {
  if (!marks || !marks.length) return [{ text: label, marked: false }]
  const set = new Set(marks)
  const runs: { text: string; marked: boolean }[] = []
  for (let i = 0; i < label.length; i++) {
    const marked = set.has(i)
    const last = runs[runs.length - 1]
    if (last && last.marked === marked) last.text += label[i]
    else runs.push({ text: label[i], marked })
  }
  return runs
}
