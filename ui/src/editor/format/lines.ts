// Line re-indenters for Ruby and Python: the lines keep their text; only the leading blanks are
// computed again from the block structure.

const RUBY_DEDENT = /^(?:end\b|[}\])]|else\b|elsif\b|when\b|in\b|rescue\b|ensure\b)/
const RUBY_OPEN = /^(?:class|module|def|if|unless|while|until|case|begin|for)\b/
const RUBY_ENDLESS = /^def\s+[\w.?!]+(?:\([^)]*\))?\s*=(?!=)/
const RUBY_INLINE_OPEN = /(?:[=(,])\s*(?:if|unless|case|begin|while|until)\b/
const RUBY_DO = /\bdo(?:\s*\|[^|]*\|)?$/
const RUBY_HEREDOC = /<<[~-]?(['"]?)([A-Z_][A-Z0-9_]*)\1/

function rubyTestText(line: string): string {
  return line
    .replace(/"(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'/g, '""')
    .replace(/#(?!\{).*$/, '')
    .trim()
}

export function formatRuby(text: string, unit: string): string {
  const out: string[] = []
  let depth = 0
  let blanks = 0
  let heredoc: string | null = null
  let block = false
  for (const raw of text.split('\n')) {
    const line = raw.replace(/\r$/, '')
    const trimmed = line.trim()
    if (heredoc !== null) {
      out.push(line)
      if (trimmed === heredoc) heredoc = null
      continue
    }
    if (block) {
      out.push(line)
      if (/^=end\b/.test(line)) block = false
      continue
    }
    if (/^=begin\b/.test(line)) {
      block = true
      out.push(line)
      continue
    }
    if (trimmed === '') {
      if (++blanks <= 2) out.push('')
      continue
    }
    blanks = 0
    const test = rubyTestText(trimmed)
    const level = RUBY_DEDENT.test(test) ? Math.max(0, depth - 1) : depth
    out.push(unit.repeat(level) + trimmed)
    if (RUBY_OPEN.test(test) && !RUBY_ENDLESS.test(test)) depth++
    if (RUBY_INLINE_OPEN.test(test)) depth++
    if (RUBY_DO.test(test) && !/^(?:while|until|for)\b/.test(test)) depth++
    for (const found of test.matchAll(/(^|[^.\w:])end\b(?![?!])/g)) if (found) depth--
    const code = test.replace(/"[^"]*"/g, '')
    for (const ch of code) {
      if (ch === '(' || ch === '[' || ch === '{') depth++
      else if (ch === ')' || ch === ']' || ch === '}') depth--
    }
    depth = Math.max(0, depth)
    const here = RUBY_HEREDOC.exec(line)
    if (here) heredoc = here[2]
  }
  return out.join('\n')
}

function widthOf(indent: string): number {
  let width = 0
  for (const ch of indent) width = ch === '\t' ? (Math.floor(width / 8) + 1) * 8 : width + 1
  return width
}

// Brackets outside strings and comments, and whether a triple quote stays open at the line's end.
function scanPython(line: string, open: number): { open: number; triple: string | null } {
  let i = 0
  while (i < line.length) {
    const ch = line[i]
    if (ch === '#') break
    if (ch === '"' || ch === "'") {
      if (line.startsWith(ch.repeat(3), i)) {
        const end = line.indexOf(ch.repeat(3), i + 3)
        if (end < 0) return { open, triple: ch.repeat(3) }
        i = end + 3
        continue
      }
      let j = i + 1
      while (j < line.length && line[j] !== ch) j += line[j] === '\\' ? 2 : 1
      i = j + 1
      continue
    }
    if ('([{'.includes(ch)) open++
    else if (')]}'.includes(ch)) open = Math.max(0, open - 1)
    i++
  }
  return { open, triple: null }
}

export function formatPython(text: string, unit: string): string {
  const out: string[] = []
  const stack = [0]
  let blanks = 0
  let triple: string | null = null
  let open = 0
  let continued = false
  let blockOriginal = 0
  let blockNew = ''
  for (const raw of text.split('\n')) {
    const line = raw.replace(/\r$/, '')
    if (triple !== null) {
      out.push(line)
      if ((line.split(triple).length - 1) % 2 === 1) triple = null
      continue
    }
    const trimmed = line.trim()
    if (trimmed === '') {
      if (++blanks <= 2) out.push('')
      continue
    }
    blanks = 0
    const width = widthOf(/^[ \t]*/.exec(line)![0])
    if (open > 0 || continued) {
      out.push(blockNew + ' '.repeat(Math.max(0, width - blockOriginal)) + trimmed)
    } else if (trimmed.startsWith('#')) {
      let level = 0
      for (let k = stack.length - 1; k >= 0; k--)
        if (stack[k] <= width) {
          level = k
          break
        }
      out.push(unit.repeat(level) + trimmed)
      continue
    } else {
      if (width > stack[stack.length - 1]) stack.push(width)
      else while (stack.length > 1 && stack[stack.length - 1] > width) stack.pop()
      blockOriginal = width
      blockNew = unit.repeat(stack.length - 1)
      out.push(blockNew + trimmed)
    }
    const scanned = scanPython(trimmed, open)
    open = scanned.open
    triple = scanned.triple
    continued = trimmed.endsWith('\\')
  }
  return out.join('\n')
}
