// Line-oriented highlighters for Windows batch files, Apache configuration and log files. They
// keep no state: each token is decided by the text at the current position alone.
import type { StringStream, StreamParser } from '@codemirror/language'

type Rule = (stream: StringStream) => string | null | false

// A word rule may only start where a word starts, not inside one.
function atWordStart(stream: StringStream): boolean {
  return stream.pos === 0 || !/\w/.test(stream.string.charAt(stream.pos - 1))
}

function eat(stream: StringStream, pattern: RegExp, style: string): string | false {
  return stream.match(pattern) ? style : false
}

function wordIn(stream: StringStream, words: ReadonlySet<string>, style: string): string | false {
  if (!atWordStart(stream)) return false
  const word = stream.match(/^\w+/, false) as RegExpMatchArray | null
  if (!word || !words.has(word[0].toLowerCase())) return false
  stream.pos += word[0].length
  return style
}

// Tries the rules in order; the first match gives the style (null: consumed without style).
// Nothing matching consumes one character without style.
function tokenizer(rules: Rule[]): (stream: StringStream) => string | null {
  return (stream) => {
    for (const rule of rules) {
      const style = rule(stream)
      if (style !== false) return style
    }
    stream.next()
    return null
  }
}

const blanks: Rule = (stream) => (stream.eatSpace() ? null : false)
const wholeNumber: Rule = (stream) => atWordStart(stream) && eat(stream, /^\d+\b/, 'number')

const batchWords = new Set(
  (
    'echo set setlocal endlocal if else for in do goto call exit rem not exist defined errorlevel ' +
    'equ neq lss leq gtr geq shift pause cd chdir pushd popd start title cls copy move del erase ' +
    'mkdir md rmdir rd type find findstr choice timeout'
  ).split(' '),
)

export const batch: StreamParser<null> = {
  name: 'batch',
  startState: () => null,
  token: tokenizer([
    (stream) => stream.sol() && eat(stream, /^\s*(?:rem\b|::).*/i, 'comment'),
    blanks,
    (stream) => stream.sol() && eat(stream, /^:\w+/, 'labelName'),
    (stream) => atWordStart(stream) && eat(stream, /^@?echo\s+(?:off|on)\b/i, 'keyword'),
    (stream) => eat(stream, /^(?:%~?\w+%?|%%?~?[a-z]|!\w+!)/i, 'variableName'),
    (stream) => eat(stream, /^"[^"]*"?/, 'string'),
    (stream) => wordIn(stream, batchWords, 'keyword'),
    (stream) => eat(stream, /^[<>|&]+/, 'operator'),
    wholeNumber,
  ]),
  // The comment command writes the token and one space: "REM ".
  languageData: { commentTokens: { line: 'REM' } },
}

const apacheWords = new Set(['on', 'off', 'all', 'none', 'allow', 'deny', 'granted', 'denied'])

export const apache: StreamParser<null> = {
  name: 'apache',
  startState: () => null,
  token: tokenizer([
    (stream) => stream.sol() && eat(stream, /^\s*#.*/, 'comment'),
    blanks,
    (stream) => eat(stream, /^(?:<\/?\w+|>)/, 'tagName'),
    (stream) => eat(stream, /^"(?:[^"\\]|\\.)*"?/, 'string'),
    (stream) => eat(stream, /^(?:%\{[\w:]+\}|\$\d)/, 'variableName'),
    (stream) => eat(stream, /^\[[A-Z0-9,=]+\]/, 'meta'),
    (stream) => wordIn(stream, apacheWords, 'atom'),
    wholeNumber,
    (stream) => atWordStart(stream) && eat(stream, /^[A-Z][A-Za-z]+/, 'keyword'),
  ]),
  languageData: { commentTokens: { line: '#' } },
}

const isoStamp = /^\[?\d{4}-\d{2}-\d{2}[ T]\d{2}:\d{2}:\d{2}(?:[.,]\d+)?(?:Z|[+-]\d{2}:?\d{2})?\]?/
const dayStamp = /^\d{2}\/\d{2}\/\d{4}(?: \d{2}:\d{2}(?::\d{2})?)?/
const level = (names: string) => new RegExp(`^(?:\\w+\\.)?(?:${names})\\b:?`, 'i')

export const log: StreamParser<null> = {
  name: 'log',
  startState: () => null,
  token: tokenizer([
    blanks,
    (stream) => eat(stream, isoStamp, 'number') || eat(stream, dayStamp, 'number'),
    (stream) =>
      atWordStart(stream) &&
      eat(stream, level('EMERGENCY|ALERT|CRITICAL|ERROR|FATAL|SEVERE|EXCEPTION'), 'invalid'),
    (stream) => atWordStart(stream) && eat(stream, level('WARN|WARNING|NOTICE'), 'keyword'),
    (stream) => atWordStart(stream) && eat(stream, level('INFO|DEBUG|TRACE'), 'comment'),
    (stream) => stream.sol() && eat(stream, /^#\d+ .*/, 'meta'),
    (stream) => eat(stream, /^(?:[A-Za-z]:)?[\\/][\w\-./\\]*\.\w+(?::\d+|\(\d+\))/, 'link'),
    (stream) => eat(stream, /^"(?:[^"\\]|\\.)*"/, 'string'),
  ]),
  languageData: {},
}
