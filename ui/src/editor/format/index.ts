// Document formatting: a formatter chosen by the document's language (or by sniffing its text),
// run on the whole text or on the lines of each selection, applied as one minimal change.
import { indentUnit } from '@codemirror/language'
import type { EditorView } from '@codemirror/view'
import { showToast } from '../../dialogs/toasts'
import { translate } from '../../i18n'
import { languageById, languageLabel } from '../languages'
import { documentFacet } from '../hooks'
import { formatBraces, type BraceDialect } from './braces'
import { formatJson } from './json'
import { formatPython, formatRuby } from './lines'
import { indentDirectives, splitDirectives } from './templates'

export type FormatterKind =
  | 'json' | 'html' | 'vue' | 'blade' | 'twig' | 'xml' | 'css' | 'javascript' | 'jsx' | 'sql' | 'braces'
  | 'php-html' | 'ruby' | 'python'

export interface FormatterSpec {
  kind: FormatterKind
  dialect?: BraceDialect
}

export const FORMAT_MAX_CHARS = 5_242_880

const BY_LANGUAGE: Record<string, FormatterSpec> = {
  json: { kind: 'json' },
  html: { kind: 'html' },
  vue: { kind: 'vue' },
  blade: { kind: 'blade' },
  twig: { kind: 'twig' },
  xml: { kind: 'xml' },
  css: { kind: 'css' },
  scss: { kind: 'css' },
  less: { kind: 'css' },
  javascript: { kind: 'javascript' },
  jsx: { kind: 'jsx' },
  sql: { kind: 'sql' },
  typescript: { kind: 'braces', dialect: { backtick: true, regex: true } },
  tsx: { kind: 'braces', dialect: { backtick: true, regex: true } },
  java: { kind: 'braces', dialect: { tripleQuote: true } },
  kotlin: { kind: 'braces', dialect: { tripleQuote: true } },
  rust: { kind: 'braces', dialect: { rust: true } },
  go: { kind: 'braces', dialect: { backtick: true, flatCase: true } },
  cpp: { kind: 'braces', dialect: {} },
  csharp: { kind: 'braces', dialect: {} },
  ruby: { kind: 'ruby' },
  python: { kind: 'python' },
}

export function isPurePhp(text: string): boolean {
  const trimmed = text.trimStart()
  if (trimmed.startsWith('<?php')) return !/\?>\s*\S/.test(trimmed)
  return !/<[A-Za-z!/]/.test(trimmed)
}

export function formatterFor(language: string, text: string): FormatterSpec | null {
  if (language === 'php') return isPurePhp(text) ? { kind: 'braces', dialect: { hash: true, heredoc: true } } : { kind: 'php-html' }
  return BY_LANGUAGE[language] ?? null
}

const HTML_TAGS =
  '!doctype|html|head|body|div|span|p|a|script|style|link|meta|ul|ol|li|table|tr|td|th|form|input|button|img|section|article|header|footer|nav|main|h[1-6]|br|label|select|option|textarea|template|svg'

export function sniffLanguage(text: string): string | null {
  const t = text.trimStart()
  if (!t) return null
  if (t.startsWith('<?php')) return 'php'
  if (/^<\?xml\b/.test(t)) return 'xml'
  if (/^\{\s*(?:"|\}|\/\/|\/\*)/.test(t) || /^\[\s*(?:[\d\-"{[\]]|true\b|false\b|null\b)/.test(t)) return 'json'
  if (t.startsWith('<')) {
    if (/\{%-?\s*(?:block|extends|if|for|set|include)\b/.test(t)) return 'twig'
    if (/(?:^|\s)@(?:if|foreach|extends|section|yield|php|include)\b/.test(t)) return 'blade'
    if (new RegExp(`<(?:${HTML_TAGS})\\b`, 'i').test(t)) return 'html'
    return 'xml'
  }
  if (
    /^(?:select\b|insert\s+into\b|update\b|delete\s+from\b|create\s+(?:table|view|index|database|procedure|function|trigger)\b|alter\s+table\b|drop\s+(?:table|view|index)\b|with\s+\w+\s+as\s*\(|replace\s+into\b|truncate\b)/i.test(t)
  )
    return 'sql'
  if (/^[^{};()=]+\{\s*[\w-]+\s*:[^}]+\}/.test(t) && !/\bfunction\b|=>/.test(t.slice(0, 500))) return 'css'
  return null
}

// The two libraries, fetched on the first formatting that needs them and kept.
// A failed load is tried again on the next formatting.
type Beautifier = typeof import('js-beautify')
let beautifier: Promise<Beautifier> | null = null
let sqlFormatter: Promise<typeof import('sql-formatter')> | null = null
const loadBeautifier = () =>
  (beautifier ??= import('js-beautify').then(
    // The package is CommonJS: its functions may sit under the default export.
    (mod) => ((mod as { default?: Beautifier }).default ?? mod) as Beautifier,
    (e) => ((beautifier = null), Promise.reject(e)),
  ))
const loadSql = () => (sqlFormatter ??= import('sql-formatter').catch((e) => ((sqlFormatter = null), Promise.reject(e))))

function unitOptions(unit: string) {
  return unit === '\t'
    ? { indent_size: 1, indent_char: '\t', indent_with_tabs: true }
    : { indent_size: unit.length, indent_char: ' ', indent_with_tabs: false }
}

const TS_SCRIPT = /([ \t]*)(<script\b[^>]*\blang\s*=\s*["']ts["'][^>]*>)([\s\S]*?)<\/script>/gi

function reformatTypeScriptBlocks(text: string, unit: string): string {
  return text.replace(TS_SCRIPT, (whole, indent: string, open: string, body: string) => {
    if (!body.trim()) return whole
    const formatted = formatBraces(body.trim(), unit, { backtick: true, regex: true })
      .split('\n')
      .map((line) => (line ? indent + line : line))
      .join('\n')
    return `${indent}${open}\n${formatted}\n${indent}</script>`
  })
}

async function beautify(text: string, spec: FormatterSpec, unit: string): Promise<string> {
  const lib = await loadBeautifier()
  const common = { ...unitOptions(unit), preserve_newlines: true, max_preserve_newlines: 2, end_with_newline: false }
  if (spec.kind === 'css') return lib.css(text, { ...common, newline_between_rules: true })
  if (spec.kind === 'javascript' || spec.kind === 'jsx') return lib.js(text, { ...common, brace_style: 'collapse', e4x: spec.kind === 'jsx' })
  const templating = spec.kind === 'blade' ? ['php', 'django'] : spec.kind === 'twig' ? ['django'] : spec.kind === 'php-html' ? ['php'] : ['none']
  const hasTs = spec.kind !== 'xml' && /<script\b[^>]*\blang\s*=\s*["']ts["']/i.test(text)
  const options: Record<string, unknown> = {
    ...common,
    wrap_line_length: 0,
    extra_liners: [],
    indent_scripts: 'normal',
    templating,
  }
  if (spec.kind === 'xml') Object.assign(options, { inline: [], void_elements: [], unformatted: [] })
  if (hasTs) options.unformatted = ['pre', 'textarea', 'script']
  let input = text
  if (spec.kind === 'blade' || spec.kind === 'twig') input = splitDirectives(input, spec.kind)
  let result = lib.html(input, options)
  if (hasTs) result = reformatTypeScriptBlocks(result, unit)
  if (spec.kind === 'blade' || spec.kind === 'twig') result = indentDirectives(result, spec.kind, unit)
  return result
}

async function formatSql(text: string, unit: string): Promise<string> {
  const lib = await loadSql()
  try {
    return lib.format(text, {
      language: 'mysql',
      tabWidth: unit === '\t' ? 4 : unit.length,
      useTabs: unit === '\t',
      keywordCase: 'preserve',
      linesBetweenQueries: 1,
    })
  } catch (error) {
    throw new Error(String((error as Error)?.message ?? error).split('\n')[0])
  }
}

export async function formatText(text: string, spec: FormatterSpec, unit: string): Promise<string> {
  const endsWithBreak = /\n[ \t]*$/.test(text)
  let result: string
  switch (spec.kind) {
    case 'json':
      result = formatJson(text, unit)
      break
    case 'braces':
      result = formatBraces(text, unit, spec.dialect ?? {})
      break
    case 'ruby':
      result = formatRuby(text, unit)
      break
    case 'python':
      result = formatPython(text, unit)
      break
    case 'sql':
      result = await formatSql(text, unit)
      break
    default:
      result = await beautify(text, spec, unit)
  }
  return result.replace(/\s+$/, '') + (endsWithBreak ? '\n' : '')
}

// The common beginning and end of two texts kept: only the middle is replaced.
export function minimalChange(from: number, before: string, after: string): { from: number; to: number; insert: string } | null {
  if (before === after) return null
  let start = 0
  const limit = Math.min(before.length, after.length)
  while (start < limit && before.charCodeAt(start) === after.charCodeAt(start)) start++
  let end = 0
  while (end < limit - start && before.charCodeAt(before.length - 1 - end) === after.charCodeAt(after.length - 1 - end)) end++
  return { from: from + start, to: from + before.length - end, insert: after.slice(start, after.length - end) }
}

// A selected part: formatted at its own common indentation, written back under its first line's.
export async function formatPart(text: string, spec: FormatterSpec, unit: string): Promise<string> {
  const lines = text.split('\n')
  const lead = /^[ \t]*/.exec(lines[0])![0]
  const indents = lines.filter((l) => l.trim() !== '').map((l) => /^[ \t]*/.exec(l)![0].length)
  const common = indents.length ? Math.min(...indents) : 0
  const stripped = lines.map((l) => l.slice(Math.min(common, /^[ \t]*/.exec(l)![0].length))).join('\n')
  const formatted = (await formatText(stripped, spec, unit)).replace(/\n$/, '')
  return formatted
    .split('\n')
    .map((l) => (l.trim() === '' ? '' : lead + l))
    .join('\n')
}

let busy = false

export async function formatDocument(view: EditorView): Promise<void> {
  if (busy) return
  busy = true
  try {
    const state = view.state
    const doc = state.doc
    const ranges = state.selection.ranges.every((r) => r.empty)
      ? [{ from: 0, to: doc.length, whole: true }]
      : state.selection.ranges
          .filter((r) => !r.empty)
          .map((r) => {
            const first = doc.lineAt(r.from)
            let last = doc.lineAt(r.to)
            if (r.to === last.from && last.number > first.number) last = doc.line(last.number - 1)
            return { from: first.from, to: last.to, whole: false }
          })
    if (ranges.reduce((sum, r) => sum + r.to - r.from, 0) > FORMAT_MAX_CHARS) {
      showToast(translate('editor.format.tooBig'), 'info')
      return
    }
    const owner = state.facet(documentFacet)
    let language = owner?.language || 'plaintext'
    const firstText = state.sliceDoc(ranges[0].from, ranges[0].to)
    let spec = formatterFor(language, firstText)
    let sniffed = false
    if (!spec) {
      const guess = sniffLanguage(firstText)
      if (guess && formatterFor(guess, firstText)) {
        language = guess
        spec = formatterFor(guess, firstText)
        sniffed = true
      }
    }
    if (!spec) {
      showToast(translate('editor.format.unknown', { name: languageLabel(languageById(language)) }), 'info')
      return
    }
    const unit = state.facet(indentUnit)
    const changes = []
    for (const range of ranges) {
      const before = state.sliceDoc(range.from, range.to)
      const after = range.whole ? await formatText(before, spec, unit) : await formatPart(before, spec, unit)
      const change = minimalChange(range.from, before, after)
      if (change) changes.push(change)
    }
    if (view.state.doc !== doc) return
    if (changes.length) view.dispatch({ changes, userEvent: 'format', scrollIntoView: true })
    else showToast(translate('editor.format.same'), 'info', { timeout: 2500 })
    if (sniffed && owner && !owner.path && !owner.remote && owner.language === 'plaintext') await owner.setLanguage(language, view)
  } catch (error) {
    showToast(translate('editor.format.failed', { error: error instanceof Error ? error.message : String(error) }), 'error', { timeout: 8000 })
  } finally {
    busy = false
  }
}
