// JSON with comments: reading it (comments and trailing commas allowed) and rewriting one
// top-level key inside a user's text so that every comment, blank line and other key stays.

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue }
export type JsonObject = { [key: string]: JsonValue }

export function isPlainObject(value: unknown): value is JsonObject {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

// One pass: drops comments and the commas that stand right before "}" or "]".
export function stripJsonc(text: string): string {
  let i = text.charCodeAt(0) === 0xfeff ? 1 : 0
  let out = ''
  const n = text.length
  while (i < n) {
    const c = text[i]
    if (c === '"') {
      let j = i + 1
      while (j < n && text[j] !== '"') j += text[j] === '\\' ? 2 : 1
      out += text.slice(i, Math.min(j + 1, n))
      i = j + 1
      continue
    }
    if (c === '/' && text[i + 1] === '/') {
      let j = i + 2
      while (j < n && text[j] !== '\n' && text[j] !== '\r') j++
      i = j
      continue
    }
    if (c === '/' && text[i + 1] === '*') {
      const end = text.indexOf('*/', i + 2)
      i = end < 0 ? n : end + 2
      continue
    }
    if (c === ',') {
      let j = i + 1
      while (j < n && /\s/.test(text[j])) j++
      const next = text[j]
      const comment = next === '/' && (text[j + 1] === '/' || text[j + 1] === '*')
      if (!comment && (next === '}' || next === ']')) {
        i++
        continue
      }
    }
    out += c
    i++
  }
  return out
}

// Strips twice, so a trailing comma followed by a comment goes too; then strict JSON.
export function parseJsonc(text: string): JsonValue {
  return JSON.parse(stripJsonc(stripJsonc(text))) as JsonValue
}

export interface Token {
  kind: 'string' | 'punct' | 'literal'
  text: string
  start: number
  end: number
}

const PUNCT = '{}[]:,'
const WS = ' \t\n\r\ufeff'

export function jsoncTokens(text: string): Token[] {
  const tokens: Token[] = []
  const n = text.length
  let i = 0
  while (i < n) {
    const c = text[i]
    if (WS.includes(c)) {
      i++
    } else if (c === '/' && text[i + 1] === '/') {
      while (i < n && text[i] !== '\n') i++
    } else if (c === '/' && text[i + 1] === '*') {
      const end = text.indexOf('*/', i + 2)
      i = end < 0 ? n : end + 2
    } else if (c === '"') {
      let j = i + 1
      while (j < n && text[j] !== '"') j += text[j] === '\\' ? 2 : 1
      const end = Math.min(j + 1, n)
      tokens.push({ kind: 'string', text: text.slice(i, end), start: i, end })
      i = end
    } else if (PUNCT.includes(c)) {
      tokens.push({ kind: 'punct', text: c, start: i, end: i + 1 })
      i++
    } else {
      let j = i + 1
      if (c !== '/') {
        while (j < n && !WS.includes(text[j]) && !PUNCT.includes(text[j]) && text[j] !== '"' && text[j] !== '/') j++
      }
      tokens.push({ kind: 'literal', text: text.slice(i, j), start: i, end: j })
      i = j
    }
  }
  return tokens
}

export interface Prop {
  key: string
  keyStart: number
  valueStart: number
  valueEnd: number
  end: number // after a comma that directly follows the value, else the value's end
}

export interface TopLevel {
  props: Prop[]
  close: number // position of the closing brace
  tokens: Token[]
}

// The top-level members of an object text, or null when the text is not editable.
export function topLevelProps(text: string): TopLevel | null {
  const tokens = jsoncTokens(text)
  if (tokens.length === 0 || tokens[0].text !== '{' || tokens[0].kind !== 'punct') return null
  const props: Prop[] = []
  let i = 1
  while (i < tokens.length) {
    const t = tokens[i]
    if (t.kind === 'punct' && t.text === '}') return { props, close: t.start, tokens }
    if (t.kind === 'punct' && t.text === ',') {
      i++
      continue
    }
    if (t.kind !== 'string' || tokens[i + 1]?.text !== ':' || tokens[i + 1]?.kind !== 'punct' || !tokens[i + 2]) return null
    let key: string
    try {
      key = JSON.parse(t.text)
    } catch {
      return null
    }
    if (typeof key !== 'string') return null
    let v = i + 2
    const first = tokens[v]
    let last = v
    if (first.kind === 'punct') {
      if (first.text !== '{' && first.text !== '[') return null
      let depth = 0
      for (; last < tokens.length; last++) {
        const x = tokens[last]
        if (x.kind !== 'punct') continue
        if (x.text === '{' || x.text === '[') depth++
        else if (x.text === '}' || x.text === ']') depth--
        if (depth === 0) break
      }
      if (last >= tokens.length) return null
    }
    const valueEnd = tokens[last].end
    const comma = tokens[last + 1]
    const end = comma && comma.kind === 'punct' && comma.text === ',' ? comma.end : valueEnd
    props.push({ key, keyStart: t.start, valueStart: first.start, valueEnd, end })
    v = last + 1
    i = v
  }
  return null
}

function isScalarList(value: JsonValue): boolean {
  return Array.isArray(value) && value.every((x) => x === null || typeof x !== 'object')
}

export function formatSettingValue(value: JsonValue): string {
  if (isScalarList(value)) {
    const items = (value as JsonValue[]).map((x) => JSON.stringify(x))
    return items.length ? `[${items.join(', ')}]` : '[]'
  }
  if (value === null || typeof value !== 'object') return JSON.stringify(value)
  return JSON.stringify(value, null, 2).split('\n').join('\n  ')
}

// Inserts a comma after the last token before the closing brace, when one is needed.
export function appendComma(text: string, top: TopLevel): string {
  const before = top.tokens.filter((t) => t.end <= top.close)
  const last = before[before.length - 1]
  if (!last || (last.kind === 'punct' && (last.text === '{' || last.text === ','))) return text
  return text.slice(0, last.end) + ',' + text.slice(last.end)
}

export function setJsoncKey(text: string, key: string, value: JsonValue, staleComment?: string): string | null {
  const top = topLevelProps(text)
  if (!top) return null
  const formatted = formatSettingValue(value)
  const matches = top.props.filter((p) => p.key === key)
  if (matches.length) {
    const p = matches[matches.length - 1]
    let after = text.slice(p.valueEnd)
    if (staleComment !== undefined) {
      // A mark left by an import ("brought from ...") goes once the user changes the value.
      const m = /^([ \t]*,?)([ \t]*)\/\/([^\n\r]*)/.exec(after)
      if (m && m[3].trim() === staleComment.trim()) after = m[1] + after.slice(m[0].length)
    }
    return text.slice(0, p.valueStart) + formatted + after
  }
  const withComma = appendComma(text, top)
  const shifted = topLevelProps(withComma)!
  const head = withComma.slice(0, shifted.close).replace(/[ \t\r\n]+$/, '')
  return head + '\n  ' + JSON.stringify(key) + ': ' + formatted + '\n' + withComma.slice(shifted.close)
}

export function removeJsoncKey(text: string, key: string): string | null {
  const top = topLevelProps(text)
  if (!top) return null
  const matches = top.props.filter((p) => p.key === key).reverse()
  let out = text
  for (const p of matches) {
    const lineStart = out.lastIndexOf('\n', p.keyStart - 1) + 1
    const onlySpaceBefore = /^[ \t]*$/.test(out.slice(lineStart, p.keyStart))
    let lineEnd = out.indexOf('\n', p.end)
    if (lineEnd < 0) lineEnd = out.length
    const restOfLine = out.slice(p.end, lineEnd)
    const onlyCommentAfter = /^[ \t]*(\/\/.*)?\r?$/.test(restOfLine)
    if (onlySpaceBefore && onlyCommentAfter) {
      const cut = lineEnd < out.length ? lineEnd + 1 : lineEnd
      out = out.slice(0, lineStart) + out.slice(cut)
    } else {
      let end = p.end
      while (end < out.length && (out[end] === ' ' || out[end] === '\t')) end++
      out = out.slice(0, p.keyStart) + out.slice(end)
    }
  }
  return out
}

// Keys that would reach an object's prototype instead of a member.
const UNSAFE_KEYS = new Set(['__proto__', 'constructor', 'prototype'])

export function deepMerge(base: JsonObject, overlay: JsonObject): JsonObject {
  const out: JsonObject = { ...base }
  for (const [k, v] of Object.entries(overlay)) {
    if (UNSAFE_KEYS.has(k)) continue
    const b = out[k]
    out[k] = isPlainObject(b) && isPlainObject(v) ? deepMerge(b, v) : v
  }
  return out
}
