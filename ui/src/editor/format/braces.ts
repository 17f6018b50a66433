// The re-indenter of brace languages (C-like, Java, Go, Rust, TypeScript, PHP): the text is first
// cut into logical lines at braces and statement ends, strings and comments kept whole, then each
// line is indented by the brackets open before it.

export interface BraceDialect {
  backtick?: boolean
  regex?: boolean
  tripleQuote?: boolean
  rust?: boolean
  flatCase?: boolean
  hash?: boolean
  heredoc?: boolean
}

interface Opener {
  ch: string
  line: number
  isSwitch: boolean
  seenCase?: boolean
}

interface LineRecord {
  text: string
  raw?: boolean
  comment?: boolean
  // A block comment's first line: its indentation in the input, which its other lines follow.
  commentIndent?: number
  stack: Opener[]
}

const VALUE_BEFORE = /(?:^|[(,=:[!&|?{};+\-*%<>~^]|\b(?:return|typeof|case|do|else|in|of|void|yield|await|throw))\s*$/
const CONTROL_HEADER = /^(?:\}\s*)?(?:if|for|foreach|while|switch|catch|elseif|else\s+if|function|fn|fun)\b.*\)\s*(?::\s*[\w\\?|<>[\], ]+)?\s*$/
const TYPE_DECLARATION =
  /^(?:(?:export|public|private|protected|internal|abstract|final|sealed|static|data|pub|default|partial|readonly|unsafe)\s+)*(?:class|interface|enum|struct|impl|trait|namespace|object|record)\b/
const NO_SHORT_START = /^\s*(?:return|if|for|foreach|while|throw|const|let|var|val|echo|break|continue|yield)\b/
const EXPRESSION_END = /(?:[:<|&,(=[?]|\b(?:as|satisfies|is))\s*$/

function widthOf(indent: string): number {
  let width = 0
  for (const ch of indent) width = ch === '\t' ? (Math.floor(width / 4) + 1) * 4 : width + 1
  return width
}

// A block that may stay on the line of its "{": short, one statement at most, no line break.
function shortBlock(text: string, at: number, line: string): number | null {
  const close = /^\{\s*\}/.exec(text.slice(at, at + 400))
  if (close && !close[0].includes('\n')) return at + close[0].length
  const head = line.trim()
  if (/(?:\belse|\btry|\bfinally|\bdo|=>)$/.test(head)) return null
  const expression = EXPRESSION_END.test(head)
  if (CONTROL_HEADER.test(head) && !expression) return null
  if (TYPE_DECLARATION.test(head)) return null
  if (NO_SHORT_START.test(text.slice(at + 1, at + 40))) return null
  let depth = 0
  for (let i = at; i < Math.min(text.length, at + 400); i++) {
    const ch = text[i]
    if (ch === '\n') return null
    if (ch === '"' || ch === "'" || ch === '`') {
      const end = text.indexOf(ch, i + 1)
      if (end < 0 || text.slice(i, end).includes('\n')) return null
      i = end
      continue
    }
    if (text.startsWith('//', i) || text.startsWith('/*', i)) return null
    if (ch === ';' && !expression) return null
    if (ch === '{') {
      if (++depth > 3) return null
    } else if (ch === '}' && --depth === 0) return i + 1
  }
  return null
}

// The end of a quoted span starting at `at` (exclusive), by the dialect's rules.
function stringEnd(text: string, at: number, dialect: BraceDialect): number {
  const quote = text[at]
  const multiline = quote === '`' ? true : dialect.hash || (quote === '"' && dialect.rust)
  let depth = 0
  for (let i = at + 1; i < text.length; i++) {
    const ch = text[i]
    if (ch === '\\') {
      i++
      continue
    }
    if (ch === '\n' && !multiline) return i
    if (quote === '`') {
      if (ch === '$' && text[i + 1] === '{') {
        depth++
        i++
        continue
      }
      if (depth > 0) {
        if (ch === '{') depth++
        else if (ch === '}') depth--
        continue
      }
    }
    if (ch === quote) return i + 1
  }
  return text.length
}

function cutLines(text: string, dialect: BraceDialect): LineRecord[] {
  const records: LineRecord[] = []
  const stack: Opener[] = []
  let cur = ''
  let flags: Partial<LineRecord> = {}
  let lineStack: Opener[] = []
  let pending: 'open' | 'close' | null = null
  let emptyRun = 0
  let sourceLineStart = 0

  const endLine = () => {
    if (cur.trim() === '' && !flags.raw) {
      cur = ''
      flags = {}
      return
    }
    records.push({ text: flags.raw ? cur : cur.trimEnd(), stack: lineStack, ...flags })
    cur = ''
    flags = {}
    emptyRun = 0
  }
  const emit = (s: string) => {
    if (pending) {
      endLine()
      pending = null
    }
    if (cur === '') lineStack = stack.slice()
    cur += s
  }
  // A span whose later lines are written back as they are.
  const emitSpan = (span: string, comment = false) => {
    const parts = span.split('\n')
    emit(parts[0])
    for (const part of parts.slice(1)) {
      const first = { ...flags }
      records.push({ text: cur.trimEnd(), stack: lineStack, ...first })
      cur = part
      lineStack = stack.slice()
      flags = comment ? { comment: true } : { raw: true }
    }
  }

  for (let i = 0; i < text.length; i++) {
    const ch = text[i]
    if (ch === '\r') continue
    if (ch === '\n') {
      if (cur !== '') endLine()
      else if (records.length > 0 && emptyRun < 2) {
        records.push({ text: '', stack: stack.slice() })
        emptyRun++
      }
      pending = null
      sourceLineStart = i + 1
      continue
    }
    if (ch === ' ' || ch === '\t') {
      if (cur !== '' && !pending) cur += ch
      continue
    }
    const rest = text.slice(i, i + 3)
    if (rest.startsWith('//') || (dialect.hash && ch === '#' && text[i + 1] !== '[')) {
      const end = text.indexOf('\n', i)
      const comment = text.slice(i, end < 0 ? text.length : end).replace(/\r$/, '').trimEnd()
      const firstColumn = i === sourceLineStart
      if (pending === 'open') cur += ' ' + comment
      else if (firstColumn) {
        endLine()
        pending = null
        records.push({ text: comment, raw: true, stack: stack.slice() })
      } else if (pending) cur += ' ' + comment
      else {
        if (cur === '') lineStack = stack.slice()
        cur += comment
      }
      i = (end < 0 ? text.length : end) - 1
      continue
    }
    if (rest.startsWith('/*')) {
      const close = text.indexOf('*/', i + 2)
      const stop = close < 0 ? text.length : close + 2
      const comment = text.slice(i, stop)
      if (!comment.includes('\n') && pending === 'open') cur += ' ' + comment
      else {
        const indent = widthOf(/^[ \t]*/.exec(text.slice(sourceLineStart))![0])
        emit('')
        if (!cur.trim()) flags.commentIndent = indent
        emitSpan(comment, true)
      }
      i = stop - 1
      continue
    }
    if (dialect.tripleQuote && rest === '"""') {
      const close = text.indexOf('"""', i + 3)
      const stop = close < 0 ? text.length : close + 3
      emitSpan(text.slice(i, stop))
      i = stop - 1
      continue
    }
    if (dialect.heredoc && rest === '<<<') {
      const found = /^<<<\s*(['"]?)(\w+)\1/.exec(text.slice(i))
      if (found) {
        const closing = new RegExp(`\\n[ \\t]*${found[2]}\\b`).exec(text.slice(i))
        const stop = closing ? i + closing.index + closing[0].length : text.length
        emitSpan(text.slice(i, stop))
        i = stop - 1
        continue
      }
    }
    if (dialect.rust && ch === 'r' && !/[\w]/.test(text[i - 1] ?? '')) {
      const found = /^r(#*)"/.exec(text.slice(i))
      if (found) {
        const close = text.indexOf('"' + found[1], i + found[0].length)
        const stop = close < 0 ? text.length : close + 1 + found[1].length
        emitSpan(text.slice(i, stop))
        i = stop - 1
        continue
      }
    }
    if (dialect.rust && ch === "'" && !/^'(?:[^'\\]|\\.{1,9}?)'/.test(text.slice(i, i + 12))) {
      emit(ch)
      continue
    }
    if (ch === '"' || ch === "'" || (ch === '`' && dialect.backtick)) {
      const stop = stringEnd(text, i, dialect)
      emitSpan(text.slice(i, stop))
      i = stop - 1
      continue
    }
    if (dialect.regex && ch === '/' && VALUE_BEFORE.test(pending ? '' : cur)) {
      const found = /^\/(?:\\.|\[(?:\\.|[^\]\\\n])*\]|[^/\\\n[])+\/[a-z]*/.exec(text.slice(i))
      if (found) {
        emit(found[0])
        i += found[0].length - 1
        continue
      }
    }
    if (ch === '{') {
      const end = shortBlock(text, i, pending ? '' : cur)
      if (end !== null && !pending) {
        if (/[)\w>]$/.test(cur)) cur += ' '
        emit(text.slice(i, end))
        i = end - 1
        continue
      }
      if (!pending && /[)\w>]$/.test(cur)) cur += ' '
      emit('{')
      stack.push({ ch: '{', line: records.length, isSwitch: /\bswitch\b/.test(cur) })
      pending = 'open'
      continue
    }
    if (ch === '}') {
      endLine()
      pending = null
      lineStack = stack.slice()
      const at = stack.map((o) => o.ch).lastIndexOf('{')
      if (at >= 0) stack.length = at
      cur = '}'
      pending = 'close'
      const ahead = /^\s*(?:(else|elseif|catch|finally|while)\b|(?:as|satisfies|from)\b|[),;.\]?:|&>]|->|\?\?)/.exec(text.slice(i + 1, i + 13))
      if (ahead) {
        pending = null
        const blanks = /^\s*/.exec(text.slice(i + 1))![0].length
        i += blanks
        if (ahead[1]) cur += ' '
      }
      continue
    }
    if (ch === '(' || ch === '[') {
      if (ch === '(' && !pending && /\b(?:if|for|foreach|while|switch|catch|elseif)$/.test(cur)) cur += ' '
      emit(ch)
      stack.push({ ch, line: records.length, isSwitch: false })
      continue
    }
    if (ch === ')' || ch === ']') {
      emit(ch)
      const top = stack[stack.length - 1]
      if (top && top.ch === (ch === ')' ? '(' : '[')) stack.pop()
      continue
    }
    if (ch === ';') {
      emit(ch)
      const top = stack[stack.length - 1]
      if (!top || top.ch === '{') pending = 'open'
      continue
    }
    if (ch === ':' && text[i + 1] !== ':' && text[i - 1] !== ':' && /^\s*(?:case|default)\b/.test(pending ? '' : cur)) {
      emit(ch)
      const top = stack[stack.length - 1]
      if ((!top || top.ch === '{') && !text.slice(i + 1, i + 21).includes('{')) pending = 'open'
      continue
    }
    emit(ch)
  }
  endLine()
  while (records.length && records[records.length - 1].text === '' && !records[records.length - 1].raw) records.pop()
  return records
}

const TRAILING_OPERATOR = /(?:(?<![=!<>])=|=>|(?<!\+)\+|(?<!-)-|\*|&&|\|\||\?|(?<!\.)\.)$/
const LEADING_OPERATOR = /^(?:\.|->|\?\?|\?->|\?\.|&&|\|\||\? |: |\| |& |\+ )/
const BRACELESS = /^(?:\}\s*)?(?:else|(?:if|else\s+if|elseif|for|foreach|while)\s*\(.*\))$/

function codeOnly(line: string): string {
  return line.replace(/\s*\/\/.*$/, '').replace(/\s*\/\*.*\*\/\s*$/, '').trimEnd()
}

export function formatBraces(text: string, unit: string, dialect: BraceDialect = {}): string {
  const records = cutLines(text, dialect)
  const levels: number[] = []
  const out: string[] = []
  let previous: string | null = null
  let previousLevel = 0
  let previousBase = 0
  let commentShift = 0
  const unitWidth = unit === '\t' ? 4 : unit.length
  records.forEach((record, index) => {
    if (record.raw) {
      out.push(record.text)
      levels[index] = levels[index - 1] ?? 0
      return
    }
    if (record.comment) {
      const indent = /^[ \t]*/.exec(record.text)![0]
      const width = Math.max(0, widthOf(indent) + commentShift)
      const lead = unit === '\t' ? '\t'.repeat(Math.floor(width / 4)) + ' '.repeat(width % 4) : ' '.repeat(width)
      out.push(lead + record.text.slice(indent.length))
      levels[index] = levels[index - 1] ?? 0
      return
    }
    if (record.text === '') {
      out.push('')
      levels[index] = levels[index - 1] ?? 0
      return
    }
    const line = record.text
    const stack = record.stack.slice()
    let level: number
    let closedOutermost: Opener | null = null
    for (const ch of /^[)\]}]*/.exec(line)![0]) {
      const top = stack[stack.length - 1]
      if (!top || top.ch !== { ')': '(', ']': '[', '}': '{' }[ch]) break
      closedOutermost = stack.pop()!
    }
    const startsWithClosers = closedOutermost !== null
    if (closedOutermost) level = levels[closedOutermost.line] ?? 0
    else {
      const top = stack[stack.length - 1]
      level = top ? (levels[top.line] ?? 0) + 1 : 0
      const opener = top && record.stack[record.stack.length - 1]
      if (opener && opener.isSwitch) {
        if (/^(?:case|default)\b/.test(line)) {
          opener.seenCase = true
          if (dialect.flatCase) level--
        } else if (opener.seenCase && !dialect.flatCase) level++
      }
    }
    const base = level
    if (previous !== null && !startsWithClosers) {
      const prev = codeOnly(previous)
      if (!/^(?:case|default)\b/.test(prev) && TRAILING_OPERATOR.test(prev))
        level = previousBase === base && previousLevel > base ? previousLevel : base + 1
      else if (LEADING_OPERATOR.test(line) && !/[;{,([]$/.test(prev))
        level = previousBase === base && previousLevel > base && LEADING_OPERATOR.test(previous) ? previousLevel : base + 1
      else if (!line.startsWith('{') && BRACELESS.test(prev)) level = base + 1
    }
    if (record.commentIndent !== undefined) commentShift = level * unitWidth - record.commentIndent
    levels[index] = level
    out.push(unit.repeat(Math.max(0, level)) + line)
    if (!line.startsWith('//') && !line.startsWith('/*') && !line.startsWith('#')) {
      previous = line
      previousLevel = startsWithClosers ? base : level
      previousBase = base
    }
  })
  return out.join('\n')
}
