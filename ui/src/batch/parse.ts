// Reading a batch: a shell script cut into steps (one shell command each, however many lines it
// spans), with the "#uvo" directive lines above each command attached to it. Pure text work, no
// back end; directive and condition words come in English and Brazilian Portuguese.
import { attentionOf, type AttentionKind } from './attention'
import { boundedRegexTest, escapeRegex, type RegexTest } from './match'

export { attentionOf, type AttentionKind }

export type ConditionOp =
  | 'ok' | 'failed' | '=' | '!=' | '>' | '>=' | '<' | '<='
  | 'contains' | 'notContains' | 'matches' | 'notMatches' | 'empty' | 'notEmpty'

export interface BatchCondition {
  text: string
  name: string
  field: 'output' | 'rudi'
  op: ConditionOp
  value: string
}

export interface RepeatRule {
  cond: BatchCondition
  until: boolean
  every: number
  timeout: number | null
  tries: number | null
}

export interface BatchProblem {
  line: number
  rudi: string
  detail: string
}

export interface BlockRef {
  id: number
  cond: BatchCondition | null
  branch: 'then' | 'else'
  depth: number
}

export interface LoopRef {
  id: number
  item: string
  list: string
  values: string[] | null
  save: string | null
  depth: number
}

export interface BatchStep {
  text: string
  lines: number
  from: number
  attention: AttentionKind[]
  about: string
  when: BatchCondition[]
  stopIf: BatchCondition[]
  save: string | null
  stopOnFail: boolean
  confirm: string | null
  repeat: RepeatRule | null
  problems: BatchProblem[]
  blocks: BlockRef[]
  loops: LoopRef[]
}

export interface BatchResult {
  output: string
  code: number | null
}

// ---------------------------------------------------------------------------------------------
// Words and names

export function normalizeWord(word: string): string {
  return word.normalize('NFD').replace(/\p{M}/gu, '').toLowerCase()
}

const NAME = /^[\p{L}_][\p{L}\p{N}_-]*$/u
const RESERVED = new Set(['code', 'output', 'codigo', 'saida'])

export function validName(name: string): boolean {
  return NAME.test(name) && !RESERVED.has(normalizeWord(name))
}

export function outputLines(output: string): string[] {
  return output.split(/\r?\n|\r/).map((l) => l.trim()).filter((l) => l !== '')
}

function unquote(text: string): string {
  const t = text.trim()
  if (t.length >= 2 && (t[0] === '"' || t[0] === "'") && t[t.length - 1] === t[0]) return t.slice(1, -1)
  return t
}

// ---------------------------------------------------------------------------------------------
// Shell reading: where a command ends

interface ScanState {
  quote: "'" | '"' | null
  parens: number
  heredocs: { word: string; tabs: boolean }[]
}

const HEREDOC = /^<<(?!<)(-?)[ \t]*(?:(['"])([A-Za-z_][A-Za-z0-9_.-]*)\2|([A-Za-z_][A-Za-z0-9_.-]*))/

function scanLine(line: string, state: ScanState): void {
  if (state.heredocs.length && !state.quote) {
    const wait = state.heredocs[0]
    const compared = wait.tabs ? line.replace(/^\t+/, '') : line
    if (compared === wait.word) state.heredocs.shift()
    return
  }
  for (let i = 0; i < line.length; i++) {
    const c = line[i]
    if (state.quote === "'") {
      if (c === "'") state.quote = null
      continue
    }
    if (c === '\\') {
      i++
      continue
    }
    if (state.quote === '"') {
      if (c === '"') state.quote = null
      continue
    }
    if (c === "'" || c === '"') state.quote = c
    else if (c === '(') state.parens++
    else if (c === ')') state.parens = Math.max(0, state.parens - 1)
    else if (c === '#' && (i === 0 || /\s/.test(line[i - 1]))) return
    else if (c === '<' && line[i + 1] === '<') {
      const m = HEREDOC.exec(line.slice(i))
      if (m) {
        state.heredocs.push({ word: m[3] ?? m[4], tabs: m[1] === '-' })
        i += m[0].length - 1
      } else if (line[i + 2] === '<') i += 2
      else i++
    }
  }
}

const OPENERS = new Set(['if', 'case', 'for', 'while', 'until', 'select'])
const CLOSERS = new Set(['fi', 'esac', 'done'])

// Each closed '…' or "…" becomes "" so that words inside quotes are not read as keywords. Once a
// quote is found unclosed no later one of its kind can close, so the line is read once.
function blankQuotes(line: string): string {
  let out = ''
  let from = 0
  let single = true
  let double = true
  for (let i = 0; i < line.length; i++) {
    const c = line[i]
    let end = -1
    if (c === "'" && single) {
      end = line.indexOf("'", i + 1)
      if (end < 0) single = false
    } else if (c === '"' && double) {
      for (let j = i + 1; j < line.length; j++) {
        if (line[j] === '\\') j++
        else if (line[j] === '"') {
          end = j
          break
        }
      }
      if (end < 0) double = false
    }
    if (end >= 0) {
      out += line.slice(from, i) + '""'
      from = end + 1
      i = end
    }
  }
  return out + line.slice(from)
}

export function blockDepth(lines: string[]): number {
  let depth = 0
  for (const raw of lines) {
    const line = blankQuotes(raw)
    for (const piece of line.split(/;|&&|\|\||\||\b(?:then|do|else)\b/)) {
      const p = piece.trim()
      const first = p.split(/\s+/)[0] ?? ''
      if (OPENERS.has(first)) depth++
      else if (CLOSERS.has(first)) depth--
      else if (p === '{' || /^[A-Za-z_][\w-]*\s*\(\s*\)\s*\{$/.test(p)) depth++
      else if (p === '}') depth--
    }
  }
  return depth
}

/** Reads a command line by line; each line is read once, so gathering a long step stays linear. */
class CommandReader {
  private state: ScanState = { quote: null, parens: 0, heredocs: [] }
  private depth = 0
  private last = ''

  add(line: string): void {
    scanLine(line, this.state)
    this.depth += blockDepth([line])
    this.last = line
  }

  get unfinished(): boolean {
    if (this.state.quote || this.state.heredocs.length) return true
    let slashes = 0
    while (this.last[this.last.length - 1 - slashes] === '\\') slashes++
    if (slashes % 2 === 1 || /(&&|\|\||\|)\s*$/.test(this.last)) return true
    return this.state.parens > 0 || this.depth > 0
  }
}

// ---------------------------------------------------------------------------------------------
// Conditions

type Parsed<T> = { ok: T } | { problem: { rudi: string; detail: string } }

const NUMBER = /^-?\d+(?:[.,]\d+)?$/

const PREDICATES: [string[], ConditionOp, boolean][] = [
  [['nao-contem', 'nao contem', 'nao-tem', 'nao tem', 'not-contains', 'not contains', 'sem'], 'notContains', true],
  [['nao-casa', 'nao casa', 'not-matches', 'not matches'], 'notMatches', true],
  [['casa', 'matches', 'regex'], 'matches', true],
  [['contem', 'tem', 'contains', 'inclui'], 'contains', true],
  [['nao-vazia', 'nao vazia', 'nao-vazio', 'nao vazio', 'not-empty', 'not empty'], 'notEmpty', false],
  [['vazia', 'vazio', 'empty'], 'empty', false],
  [['ok', 'sucesso'], 'ok', false],
  [['falhou', 'failed', 'erro'], 'failed', false],
]

export function parseCondition(source: string, known: Set<string>): Parsed<BatchCondition> {
  const text = source.trim()
  const whole = normalizeWord(text)
  if (['ok', 'sucesso', 'deu-certo'].includes(whole)) return { ok: { text, name: '', field: 'rudi', op: 'ok', value: '' } }
  if (['falhou', 'failed', 'erro', 'deu-erro'].includes(whole))
    return { ok: { text, name: '', field: 'rudi', op: 'failed', value: '' } }
  const bad = { problem: { rudi: 'condition', detail: text } }
  let subject: string
  let op: ConditionOp
  let value = ''
  const cmp = /^([\p{L}\p{N}_.-]+)\s*(>=|<=|!=|<>|==|=|>|<)\s*(.*)$/su.exec(text)
  if (cmp) {
    subject = cmp[1]
    op = (cmp[2] === '==' ? '=' : cmp[2] === '<>' ? '!=' : cmp[2]) as ConditionOp
    value = unquote(cmp[3])
  } else {
    const words = text.split(/\s+/)
    if (words.length < 2) return bad
    subject = words[0]
    const rest = words.slice(1)
    let found: [ConditionOp, boolean, number] | null = null
    for (const [forms, fop, needsValue] of PREDICATES) {
      for (const form of forms) {
        const n = form.split(' ').length
        if (normalizeWord(rest.slice(0, n).join(' ')) === form && (!found || n > found[2])) found = [fop, needsValue, n]
      }
    }
    if (!found) return bad
    op = found[0]
    const after = rest.slice(found[2])
    if (!found[1] && after.length) return bad
    value = unquote(after.join(' '))
    if (found[1] && value === '') return bad
  }
  if (op === 'matches' || op === 'notMatches') {
    if (!/^\/.*\/[a-z]*$/s.test(value)) {
      try {
        new RegExp(value)
      } catch {
        return bad
      }
      value = `/${value}/`
    }
  }
  const dot = subject.indexOf('.')
  const head = dot < 0 ? subject : subject.slice(0, dot)
  const tail = dot < 0 ? '' : subject.slice(dot + 1)
  let name = ''
  let field: 'output' | 'rudi'
  const h = normalizeWord(head)
  if (dot < 0 && (h === 'code' || h === 'codigo')) field = 'rudi'
  else if (dot < 0 && (h === 'output' || h === 'saida')) field = 'output'
  else {
    if (!known.has(head.toLowerCase())) return { problem: { rudi: 'unknownName', detail: head } }
    name = head
    const t = normalizeWord(tail)
    if (t === 'code' || t === 'codigo') field = 'rudi'
    else if (t === '' || t === 'output' || t === 'saida') field = 'output'
    else return bad
  }
  if (op === 'ok' || op === 'failed') field = 'rudi'
  if (['>', '>=', '<', '<='].includes(op) && !NUMBER.test(value)) return { problem: { rudi: 'notNumber', detail: value } }
  return { ok: { text, name, field, op, value } }
}

// ---------------------------------------------------------------------------------------------
// Repeats

const DURATION = String.raw`(\d+(?:[.,]\d+)?)\s*(ms|segundos?|segs?|s|minutos?|mins?|m|h)?`
const EVERY = new RegExp(String.raw`(?:^|\s)(?:every|wait|interval|a cada|cada|espere|intervalo)\s+${DURATION}\s*$`, 'i')
const TIMEOUT = new RegExp(String.raw`(?:^|\s)(?:timeout|limit|limite|max_time|max-time)\s+${DURATION}\s*$`, 'i')
const TRIES = /(?:^|\s)(?:max_tries|max-tries|tries|tentativas|max_tentativas|max-tentativas)\s+(\d+)\s*$/i

function durationMs(amount: string, unit: string | undefined): number {
  const n = Number(amount.replace(',', '.'))
  const u = (unit ?? 's').toLowerCase()
  const scale = u === 'ms' ? 1 : u === 'h' ? 3600000 : u.startsWith('m') ? 60000 : 1000
  return Math.round(n * scale)
}

export function repeatOptions(source: string): { rest: string; every: number; timeout: number | null; tries: number | null } {
  let rest = source.replace(/[;\s]+$/, '')
  let every: number | null = null
  let timeout: number | null = null
  let tries: number | null = null
  for (;;) {
    let m: RegExpExecArray | null
    if ((m = EVERY.exec(rest))) every = Math.max(200, durationMs(m[1], m[2]))
    else if ((m = TIMEOUT.exec(rest))) timeout = durationMs(m[1], m[2])
    else if ((m = TRIES.exec(rest))) tries = Math.max(1, Number(m[1]))
    else break
    rest = rest.slice(0, m.index).trimEnd()
  }
  if (timeout === null && tries === null) timeout = 600000
  return { rest, every: every ?? 3000, timeout, tries }
}

// ---------------------------------------------------------------------------------------------
// Lists and names

export function listValues(list: string): string[] {
  let t = list.trim()
  if ((t.startsWith('[') && t.endsWith(']')) || (t.startsWith('(') && t.endsWith(')'))) t = t.slice(1, -1)
  const out: string[] = []
  for (const m of t.matchAll(/"([^"]*)"|'([^']*)'|([^\s,]+)/g)) {
    if (m[3] !== undefined) {
      const range = /^(-?\d+)\.\.(-?\d+)$/.exec(m[3])
      if (range && Math.abs(Number(range[2]) - Number(range[1])) < 1000) {
        const a = Number(range[1])
        const b = Number(range[2])
        for (let i = a; a <= b ? i <= b : i >= b; i += a <= b ? 1 : -1) out.push(String(i))
        continue
      }
    }
    const item = m[1] ?? m[2] ?? m[3]
    if (item !== '') out.push(item)
  }
  return out
}

const REFERENCE = /\{\{\s*([\p{L}_][\p{L}\p{N}_-]*)(?:\.(\p{L}+))?\s*\}\}/gu

export function referencedNames(text: string): string[] {
  return [...text.matchAll(REFERENCE)].map((m) => m[1])
}

/** Names referenced where no quoting can keep their value from running as code. */
export function unsafeReferences(text: string): string[] {
  const refs = [...text.matchAll(REFERENCE)]
  const places = shellPlaces(text, refs.map((m) => m.index))
  return refs.filter((_m, n) => places[n] === 'code').map((m) => m[1])
}

function referenceValue(result: BatchResult, word: string | undefined): string {
  const w = normalizeWord(word ?? '')
  if (w === 'count' || w === 'total' || w === 'quantos') return String(outputLines(result.output).length)
  if (w === 'code' || w === 'codigo') return result.code === null ? '' : String(result.code)
  return outputLines(result.output).join(' ')
}

// Where a reference stands in a command typed so far: plain text, inside '…', "…" or $'…', or in
// a place where no quoting keeps a value as data ($(…), backticks, ${…}, a here-document body).
export type ShellPlace = 'plain' | "'" | '"' | "$'" | 'code'

type Frame = "'" | '"' | "$'" | '$(' | '(' | '`' | '${'

const CODE_FRAMES = new Set<Frame>(['$(', '`', '${'])

/** The place of each of `offsets` (ascending) in `text`, read in one pass. */
export function shellPlaces(text: string, offsets: number[]): ShellPlace[] {
  const places: ShellPlace[] = []
  const stack: Frame[] = []
  let code = 0
  const heredocs: { word: string; tabs: boolean }[] = []
  const push = (f: Frame) => {
    stack.push(f)
    if (CODE_FRAMES.has(f)) code++
  }
  const pop = () => {
    if (CODE_FRAMES.has(stack.pop()!)) code--
  }
  const here = (): ShellPlace => {
    if (code) return 'code'
    const f = stack[stack.length - 1]
    return f === "'" || f === '"' || f === "$'" ? f : 'plain'
  }
  // Every offset before `upTo` gets `place` (the current one when not given).
  const reach = (upTo: number, place?: ShellPlace) => {
    while (places.length < offsets.length && offsets[places.length] < upTo) places.push(place ?? here())
  }
  for (let i = 0; i < text.length; i++) {
    reach(i + 1)
    const c = text[i]
    const f = stack[stack.length - 1]
    if (c === '\n' && heredocs.length && f !== "'" && f !== '"' && f !== "$'") {
      // A here-document body is no place for a value; skip whole bodies.
      let at = i + 1
      while (heredocs.length) {
        const nl = text.indexOf('\n', at)
        if (nl < 0) {
          at = text.length + 1
          break
        }
        const line = text.slice(at, nl)
        const wait = heredocs[0]
        if ((wait.tabs ? line.replace(/^\t+/, '') : line) === wait.word) heredocs.shift()
        at = nl + 1
      }
      reach(at, 'code')
      i = at - 1
      continue
    }
    if (f === "'") {
      if (c === "'") pop()
      continue
    }
    if (c === '\\') {
      i++
      continue
    }
    if (f === "$'") {
      if (c === "'") pop()
      continue
    }
    if (c === '`') {
      if (f === '`') pop()
      else push('`')
      continue
    }
    if (c === '$' && (text[i + 1] === '(' || text[i + 1] === '{')) {
      push(text[i + 1] === '(' ? '$(' : '${')
      i++
      continue
    }
    if (f === '"') {
      if (c === '"') pop()
      continue
    }
    if (c === '"') push('"')
    else if (c === '$' && text[i + 1] === "'") {
      push("$'")
      i++
    } else if (c === "'") push("'")
    else if (c === '}' && f === '${') pop()
    else if (c === '(') push('(')
    else if (c === ')' && (f === '(' || f === '$(')) pop()
    else if (c === '#' && (i === 0 || /\s/.test(text[i - 1])) && f !== '${') {
      const nl = text.indexOf('\n', i)
      i = (nl < 0 ? text.length : nl) - 1
    } else if (c === '<' && text[i + 1] === '<') {
      const m = HEREDOC.exec(text.slice(i, i + 300))
      if (m) {
        heredocs.push({ word: m[3] ?? m[4], tabs: m[1] === '-' })
        i += m[0].length - 1
      } else if (text[i + 2] === '<') i += 2
      else i++
    }
  }
  reach(Infinity)
  return places
}

// A value put into a command typed into the shell stays one word of data whatever it holds: any
// open quote is closed, the value goes in as one single-quoted word (where neither $, `, \ nor the
// history mark ! mean anything), and the quote is opened again. `null` where that cannot be done.
export function quoteForShell(value: string, place: ShellPlace): string | null {
  if (place === 'code') return null
  const word = "'" + value.replace(/'/g, "'\\''") + "'"
  if (place === 'plain') return word
  if (place === "$'") return "'" + word + "$'"
  return place + word + place
}

/** Fills name references. With `forShell`, each value is quoted so that it cannot become code. */
export function fillNames(text: string, kept: Map<string, BatchResult>, forShell = false): string {
  const places = forShell ? shellPlaces(text, [...text.matchAll(REFERENCE)].map((m) => m.index)) : []
  let n = 0
  return text.replace(REFERENCE, (whole, name: string, word: string | undefined) => {
    const place = places[n++]
    const result = kept.get(name.toLowerCase())
    if (!result) return whole
    const value = referenceValue(result, word)
    if (!forShell) return value
    // A reference the parser refused is left as it stands rather than typed as code.
    return quoteForShell(value, place) ?? whole
  })
}

/** Fills name references into a regular expression, each value matching only itself. */
export function fillPattern(pattern: string, kept: Map<string, BatchResult>): string {
  return pattern.replace(REFERENCE, (whole, name: string, word: string | undefined) => {
    const result = kept.get(name.toLowerCase())
    return result ? escapeRegex(referenceValue(result, word)) : whole
  })
}

// ---------------------------------------------------------------------------------------------
// Evaluating

export type Holds = true | false | 'undecided'

function firstNumber(text: string): number | null {
  const m = /-?\d+(?:\.\d+)?/.exec(text)
  return m ? Number(m[0]) : null
}

function compare(n: number, op: ConditionOp, values: number[]): boolean {
  const v = values[0]
  switch (op) {
    case '=': return values.includes(n)
    case '!=': return !values.includes(n)
    case '>': return n > v
    case '>=': return n >= v
    case '<': return n < v
    case '<=': return n <= v
    default: return false
  }
}

const numbers = (value: string) => value.split(',').map((v) => Number(v.trim().replace(',', '.')))

export interface Evaluation {
  holds: Holds
  seen: string
  missing: boolean
  /** Set when the output could not be tested against the pattern in time (or at all). */
  unchecked?: 'timeout' | 'unavailable'
}

export async function evaluateCondition(
  cond: BatchCondition,
  last: BatchResult | null,
  kept: Map<string, BatchResult>,
  regexTest: RegexTest = boundedRegexTest,
): Promise<Evaluation> {
  const result = cond.name ? kept.get(cond.name.toLowerCase()) ?? null : last
  if (!result) return { holds: false, seen: '', missing: true }
  // The pattern is told apart before names are filled, so a kept output never becomes a pattern.
  const pattern = /^\/(.*)\/([a-z]*)$/s.exec(cond.value)
  const value = fillNames(cond.value, kept)
  if (cond.field === 'rudi') {
    if (result.code === null) return { holds: 'undecided', seen: '?', missing: false }
    const code = result.code
    let holds: boolean
    if (cond.op === 'ok') holds = code === 0
    else if (cond.op === 'failed') holds = code !== 0
    else if (cond.op === '=' || cond.op === '!=') {
      const list = value.split(',').map((v) => Number(v.trim()))
      holds = cond.op === '=' ? list.includes(code) : !list.includes(code)
    } else if (['>', '>=', '<', '<='].includes(cond.op)) holds = compare(code, cond.op, numbers(value))
    else holds = false
    return { holds, seen: String(code), missing: false }
  }
  const output = result.output
  const trimmed = output.trim()
  const seen = (trimmed.split(/\r?\n/)[0] ?? '').trim().slice(0, 60)
  if (pattern && ['matches', '=', 'notMatches', '!='].includes(cond.op)) {
    const answer = await regexTest(fillPattern(pattern[1], kept), pattern[2].replace(/[gy]/g, ''), output)
    if (answer === 'timeout' || answer === 'unavailable') return { holds: false, seen, missing: false, unchecked: answer }
    const hit = answer === true
    return { holds: cond.op === 'matches' || cond.op === '=' ? hit : !hit, seen, missing: false }
  }
  switch (cond.op) {
    case 'contains': return { holds: output.toLowerCase().includes(value.toLowerCase()), seen, missing: false }
    case 'notContains': return { holds: !output.toLowerCase().includes(value.toLowerCase()), seen, missing: false }
    case 'empty': return { holds: trimmed === '', seen, missing: false }
    case 'notEmpty': return { holds: trimmed !== '', seen, missing: false }
    case 'ok': case 'failed': case 'matches': case 'notMatches': return { holds: false, seen, missing: false }
    default: break
  }
  const items = value.split(',').map((v) => v.trim())
  if ((cond.op === '=' || cond.op === '!=') && items.some((v) => !NUMBER.test(v))) {
    const equal = items.includes(trimmed)
    return { holds: cond.op === '=' ? equal : !equal, seen, missing: false }
  }
  const n = firstNumber(output)
  if (n === null) return { holds: false, seen: '—', missing: false }
  return { holds: compare(n, cond.op, numbers(value)), seen: String(n), missing: false }
}

// ---------------------------------------------------------------------------------------------
// Steps

interface Pending {
  when: BatchCondition[]
  stopIf: BatchCondition[]
  save: string | null
  stopOnFail: boolean
  confirm: string | null
  repeat: RepeatRule | null
  problems: BatchProblem[]
}

type Open = { kind: 'if'; ref: BlockRef; line: number } | { kind: 'loop'; ref: LoopRef; line: number }

const emptyPending = (): Pending => ({ when: [], stopIf: [], save: null, stopOnFail: false, confirm: null, repeat: null, problems: [] })

const WORDS = {
  if: ['se', 'if', 'so-se'],
  else: ['else', 'senao'],
  end: ['end', 'endif', 'end-if', 'fi', 'fim', 'fim-se'],
  stop: ['pare', 'parar', 'stop'],
  stopOnFail: ['pare-se-falhar', 'parar-se-falhar', 'stop-on-fail', 'stop-if-failed'],
  stopOnError: ['pare-em-erro', 'parar-em-erro', 'stop-on-error'],
  continueOnError: ['continue-em-erro', 'siga-em-erro', 'continue-on-error'],
  save: ['guarde', 'guardar', 'salve', 'save', 'keep'],
  confirm: ['confirme', 'confirmar', 'pergunte', 'perguntar', 'confirm', 'ask'],
  foreach: ['foreach', 'for', 'for-each', 'para', 'para-cada'],
  until: ['until', 'ate'],
  while: ['while', 'enquanto'],
}

const LOOP_WORDS = new Set(['in', 'em', 'de'])
const LOOP_SAVE = new Set(['save', 'guarde', 'guardar', 'keep'])

// "<item> in <list> [save <name>]", read word by word so that no input makes it slow.
function parseLoop(source: string): { item: string; list: string; save: string | undefined } | null {
  let text = source.trim()
  if (text.endsWith(';')) text = text.slice(0, -1).trimEnd()
  const words = text.split(/\s+/u)
  if (words.length < 3 || !LOOP_WORDS.has(words[1].toLowerCase())) return null
  let rest = text.slice(text.indexOf(words[1], words[0].length) + words[1].length).trimStart()
  let save: string | undefined
  const n = words.length
  if (n >= 5 && LOOP_SAVE.has(words[n - 2].toLowerCase()) && !words[n - 1].includes(';')) {
    save = words[n - 1]
    rest = rest.slice(0, rest.length - save.length).trimEnd()
    rest = rest.slice(0, rest.length - words[n - 2].length).trimEnd()
  }
  return { item: words[0], list: rest, save }
}

export function parseBatch(source: string, root = false): BatchStep[] {
  const lines = source.split(/\r\n|\r|\n/)
  const steps: BatchStep[] = []
  let pending = emptyPending()
  const open: Open[] = []
  let sticky = false
  const known = new Set<string>()
  let nextId = 1

  const problem = (line: number, rudi: string, detail: string) => pending.problems.push({ line, rudi, detail })

  const condition = (text: string, line: number): BatchCondition | null => {
    const parsed = parseCondition(text, known)
    if ('ok' in parsed) return parsed.ok
    problem(line, parsed.problem.rudi, parsed.problem.detail)
    return null
  }

  const directive = (raw: string, line: number) => {
    const body = raw.replace(/^\s*#uvo/i, '').replace(/^:/, '').trim()
    const first = /^\S*/.exec(body)![0]
    const word = normalizeWord(first)
    const arg = body.slice(first.length).trim()
    const depth = open.length
    if (WORDS.if.includes(word)) {
      const words = arg.split(/\s+/)
      const lastWord = normalizeWord(words[words.length - 1] ?? '')
      if (words.length > 1 && (lastWord === 'then' || lastWord === 'entao')) {
        const cond = condition(words.slice(0, -1).join(' '), line)
        open.push({ kind: 'if', line, ref: { id: nextId++, cond, branch: 'then', depth } })
      } else {
        const cond = condition(arg, line)
        if (cond) pending.when.push(cond)
      }
    } else if (WORDS.else.includes(word)) {
      const top = open[open.length - 1]
      if (arg) problem(line, 'unknown', body)
      else if (!top || top.kind !== 'if' || top.ref.branch !== 'then') problem(line, 'stray', raw.trim())
      else top.ref = { ...top.ref, branch: 'else' }
    } else if (WORDS.end.includes(word)) {
      const a = normalizeWord(arg)
      if (arg && a !== 'if' && a !== 'se') problem(line, 'unknown', body)
      else if (!open.length) problem(line, 'stray', raw.trim())
      else {
        const closed = open.pop()!
        if (closed.kind === 'loop' && closed.ref.save) known.add(closed.ref.save.toLowerCase())
      }
    } else if (WORDS.stop.includes(word)) {
      const m = /^(\S+)\s*(.*)$/s.exec(arg)
      const next = normalizeWord(m?.[1] ?? '')
      if (next === 'se' || next === 'if') {
        const cond = condition(m![2], line)
        if (cond) pending.stopIf.push(cond)
      } else problem(line, 'unknown', body)
    } else if (WORDS.stopOnFail.includes(word)) pending.stopOnFail = true
    else if (WORDS.stopOnError.includes(word)) sticky = true
    else if (WORDS.continueOnError.includes(word)) sticky = false
    else if (WORDS.save.includes(word)) {
      if (validName(arg)) pending.save = arg
      else problem(line, 'badName', arg)
    } else if (WORDS.confirm.includes(word)) pending.confirm = unquote(arg)
    else if (WORDS.foreach.includes(word)) {
      const text = arg.replace(/^(each|cada)\s+/i, '')
      const m = parseLoop(text)
      if (!m) {
        problem(line, 'loop', body)
        const item = /^\S*/.exec(text)![0]
        open.push({ kind: 'loop', line, ref: { id: nextId++, item, list: '', values: [], save: null, depth } })
        return
      }
      const { item, list, save } = m
      if (!validName(item)) problem(line, 'badName', item)
      if (save !== undefined && !validName(save)) problem(line, 'badName', save)
      let values: string[] | null
      const single = list.trim()
      if (NAME.test(single)) {
        values = null
        if (!known.has(single.toLowerCase())) {
          problem(line, 'unknownName', single)
          values = []
        }
      } else {
        values = listValues(single)
        if (!values.length) problem(line, 'loop', body)
      }
      open.push({
        kind: 'loop',
        line,
        ref: { id: nextId++, item, list: single, values, save: save && validName(save) ? save : null, depth },
      })
      if (validName(item)) known.add(item.toLowerCase())
    } else if (WORDS.until.includes(word) || WORDS.while.includes(word)) {
      const options = repeatOptions(arg)
      const cond = condition(options.rest, line)
      if (cond) {
        pending.repeat = { cond, until: WORDS.until.includes(word), every: options.every, timeout: options.timeout, tries: options.tries }
      }
    } else problem(line, 'unknown', first)
  }

  for (let i = 0; i < lines.length; i++) {
    const line = lines[i]
    const number = i + 1
    if (/^\s*(```|~~~)/.test(line)) continue
    if (/^\s*#uvo(?![\p{L}\p{N}_])/iu.test(line)) {
      directive(line, number)
      continue
    }
    const first = line.replace(/^(\s*)\$\s+/, '$1')
    if (first.trim() === '' || first.trimStart().startsWith('#')) continue
    const gathered = [first]
    const reader = new CommandReader()
    reader.add(first)
    while (reader.unfinished && i + 1 < lines.length) {
      gathered.push(lines[++i])
      reader.add(lines[i])
    }
    const text = gathered.join('\n').replace(/\s+$/, '')
    const { attention, about } = attentionOf(text, root)
    const step: BatchStep = {
      text,
      lines: text.split('\n').length,
      from: number,
      attention,
      about,
      when: pending.when,
      stopIf: pending.stopIf,
      save: pending.save,
      stopOnFail: pending.stopOnFail || sticky,
      confirm: pending.confirm,
      repeat: pending.repeat,
      problems: pending.problems,
      blocks: open.filter((o): o is Extract<Open, { kind: 'if' }> => o.kind === 'if').map((o) => ({ ...o.ref })),
      loops: open.filter((o): o is Extract<Open, { kind: 'loop' }> => o.kind === 'loop').map((o) => ({ ...o.ref })),
    }
    for (const name of referencedNames(text))
      if (!known.has(name.toLowerCase())) step.problems.push({ line: number, rudi: 'unknownName', detail: name })
    for (const name of unsafeReferences(text)) step.problems.push({ line: number, rudi: 'unsafeReference', detail: name })
    if (step.save) known.add(step.save.toLowerCase())
    steps.push(step)
    pending = emptyPending()
  }

  const last = steps[steps.length - 1]
  if (last) {
    last.problems.push(...pending.problems)
    if (pending.when.length || pending.stopIf.length || pending.save !== null || pending.confirm !== null)
      last.problems.push({ line: lines.length, rudi: 'noCommand', detail: '' })
    for (const o of open) {
      if (o.kind === 'if') last.problems.push({ line: o.line, rudi: 'unclosed', detail: o.ref.cond?.text ?? '' })
      else last.problems.push({ line: o.line, rudi: 'unclosedLoop', detail: o.ref.item })
    }
  }
  return steps
}

/** Every problem of the steps, in order. */
export function allProblems(steps: BatchStep[]): BatchProblem[] {
  return steps.flatMap((s) => s.problems)
}
