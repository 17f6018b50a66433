// The names PHP accepts for a renamed symbol, by the symbol's kind, and the rows of the plan's list.
import type { RenameFile, RenameHit } from './state'

// PHP's keywords: no class, interface, trait, enum or function may be named so.
const KEYWORDS = new Set([
  '__halt_compiler', 'abstract', 'and', 'array', 'as', 'break', 'callable', 'case', 'catch', 'class', 'clone', 'const',
  'continue', 'declare', 'default', 'die', 'do', 'echo', 'else', 'elseif', 'empty', 'enddeclare', 'endfor',
  'endforeach', 'endif', 'endswitch', 'endwhile', 'eval', 'exit', 'extends', 'final', 'finally', 'fn', 'for',
  'foreach', 'function', 'global', 'goto', 'if', 'implements', 'include', 'include_once', 'instanceof', 'insteadof',
  'interface', 'isset', 'list', 'match', 'namespace', 'new', 'or', 'print', 'private', 'protected', 'public',
  'require', 'require_once', 'return', 'static', 'switch', 'throw', 'trait', 'try', 'unset', 'use', 'var', 'while',
  'xor', 'yield', '__class__', '__dir__', '__file__', '__function__', '__line__', '__method__', '__namespace__',
  '__trait__',
])
// Keywords only where a class name stands, and the type names PHP reserves for itself.
const CLASS_RESERVED = new Set([
  'readonly', 'int', 'float', 'bool', 'string', 'true', 'false', 'null', 'void', 'iterable', 'object', 'mixed',
  'never', 'self', 'parent',
])
// $this and the superglobals, by exact case: no variable or parameter may take them (a variable
// so named would be PHP's own).
const SUPERGLOBALS = new Set(['this', 'GLOBALS', '_GET', '_POST', '_FILES', '_COOKIE', '_SERVER', '_ENV', '_SESSION', '_REQUEST'])
// No method, constant or enum case may be declared so, and no named argument written so.
const HALT = '__halt_compiler'

// A letter, "_" or any character beyond ASCII, then those or digits.
const IDENTIFIER = /^[A-Za-z_\u0080-\uFFFF][A-Za-z0-9_\u0080-\uFFFF]*$/

const NO_CASE = new Set(['class', 'interface', 'trait', 'enum', 'method', 'function'])

/**
 * Why PHP would not take the name for the plan's symbol (a dictionary key), or null. `parameter`:
 * the symbol is a parameter (a variable that is one, or a promoted property), whose name named
 * arguments write too.
 */
export function nameProblem(
  plan: { symbol: string | null; name: string; taken?: string[]; parameter?: boolean },
  name: string,
): string | null {
  if (!name || name === plan.name) return null
  if (!IDENTIFIER.test(name)) return 'rename.invalid.identifier'
  const lower = name.toLowerCase()
  switch (plan.symbol) {
    case 'class':
    case 'interface':
    case 'trait':
    case 'enum':
      if (KEYWORDS.has(lower) || CLASS_RESERVED.has(lower)) return 'rename.invalid.reserved'
      break
    case 'function':
      if (KEYWORDS.has(lower)) return 'rename.invalid.reserved'
      break
    case 'method':
      if (lower === HALT) return 'rename.invalid.reserved'
      break
    case 'constant':
      if (lower === 'class' || lower === HALT) return 'rename.invalid.reserved'
      break
    case 'property':
      if (plan.parameter && (SUPERGLOBALS.has(name) || lower === HALT)) return 'rename.invalid.reserved'
      break
    case 'variable':
      if (SUPERGLOBALS.has(name) || (plan.parameter && lower === HALT)) return 'rename.invalid.reserved'
      break
    default:
      break
  }
  const fold = plan.symbol !== null && NO_CASE.has(plan.symbol)
  const same = (taken: string) => (fold ? taken.toLowerCase() === lower : taken === name)
  if (fold && lower === plan.name.toLowerCase()) return null
  return (plan.taken ?? []).some(same) ? 'rename.invalid.taken' : null
}

const WORD = /[A-Za-z0-9_\u0080-\uFFFF]/
const CLASS_BEFORE = new Set(['class', 'interface', 'trait', 'enum', 'new', 'extends', 'implements', 'instanceof', 'insteadof'])

/**
 * The name at the caret of a line and what the text around it tells of its kind, before the back
 * end knows the symbol: a plan's symbol word, "member" (a method or a property), or null.
 */
// The modifiers (and type) that open a property declaration, also a promoted constructor
// parameter; "static" alone opens a function's static variable.
const PROPERTY_HEAD =
  /(?:^|[\s(,])(?:(?:public|protected|private|var|readonly)(?:\s+(?:public|protected|private|static|readonly))*|static(?:\s+(?:public|protected|private|readonly))+)(?:\s+[?\\\w|&()]+)?$/i

// Whether the text ends inside the still open parameter list of a function, a method or a closure.
function inParameters(before: string): boolean {
  const open = /\b(?:function|fn)\b\s*&?\s*[A-Za-z0-9_\u0080-\uFFFF]*\s*\(/gi
  let last = -1
  for (let m = open.exec(before); m; m = open.exec(before)) last = m.index + m[0].length
  if (last < 0) return false
  let depth = 1
  for (const c of before.slice(last)) {
    if (c === '(') depth++
    else if (c === ')' && --depth === 0) return false
  }
  return true
}

export function caretSymbol(line: string, column: number): { name: string; symbol: string | null; parameter?: boolean } | null {
  let from = column
  let to = column
  while (from > 0 && WORD.test(line[from - 1])) from--
  while (to < line.length && WORD.test(line[to])) to++
  if (from === to && line[column] === '$') {
    from = to = column + 1
    while (to < line.length && WORD.test(line[to])) to++
  }
  const name = line.slice(from, to)
  if (!name || /^[0-9]/.test(name)) return null
  const before = line.slice(0, from)
  const after = line.slice(to).trimStart()
  if (before.endsWith('$')) {
    const head = before.slice(0, -1).trimEnd()
    const symbol = head.endsWith('::') || PROPERTY_HEAD.test(head) ? 'property' : 'variable'
    return head.endsWith('::') ? { name, symbol } : { name, symbol, parameter: inParameters(before) }
  }
  const b = before.trimEnd()
  if (b.endsWith('->')) return { name, symbol: 'member' }
  if (b.endsWith('::')) return { name, symbol: after.startsWith('(') ? 'method' : 'constant' }
  const word = /([A-Za-z_]+)$/.exec(b)?.[1]?.toLowerCase()
  if (word === 'const') return { name, symbol: 'constant' }
  // After "function" stands a function or a method: only the back end tells them apart.
  if (word === 'function') return { name, symbol: null }
  if ((word && CLASS_BEFORE.has(word)) || after.startsWith('::')) return { name, symbol: 'class' }
  if (after.startsWith('(')) return { name, symbol: 'function' }
  return { name, symbol: null }
}

export type RenameRow = { kind: 'file'; file: RenameFile } | { kind: 'hit'; file: RenameFile; hit: RenameHit; index: number }

/** The list as the dialog draws it: each file's head, then its hits. */
export function renameRows(files: RenameFile[]): RenameRow[] {
  const rows: RenameRow[] = []
  for (const file of files) {
    rows.push({ kind: 'file', file })
    file.hits.forEach((hit, index) => rows.push({ kind: 'hit', file, hit, index }))
  }
  return rows
}

/** The rows to draw for a scroll position: those in view and a few beyond on each side. */
export function rowWindow(count: number, rowHeight: number, scrollTop: number, height: number, extra = 10): [number, number] {
  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - extra)
  const last = Math.min(count, Math.ceil((scrollTop + height) / rowHeight) + extra)
  return [first, Math.max(first, last)]
}
