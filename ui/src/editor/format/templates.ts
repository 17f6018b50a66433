// Blade and Twig directives around the HTML beautifier: before it, each directive outside a tag
// gets a line of its own; after it, the lines between an opening and its end directive go one
// level in.

const ARGUMENT = String.raw`(?:\s*\((?:[^()'"]|'[^']*'|"[^"]*"|\((?:[^()'"]|'[^']*'|"[^"]*")*\))*\))?`
const BLADE_NAMES =
  'if|unless|isset|auth|guest|env|production|can|cannot|canany|error|foreach|forelse|for|while|switch|push|prepend|once|component|fragment|verbatim|section|slot|elseif|else|empty|case|default|end[A-Za-z]+|stop|show|append|overwrite'
const BLADE_DIRECTIVE = new RegExp(String.raw`(?<![\w.@])@(?:${BLADE_NAMES})\b${ARGUMENT}`, 'g')
const TWIG_TAG = new RegExp(
  String.raw`\{%-?\s*(?:if|elseif|else|endif|for|endfor|block|endblock|macro|endmacro|embed|endembed|apply|endapply|with|endwith|set\s+\w+[^%]*?|endset|verbatim|endverbatim|autoescape|endautoescape|sandbox|endsandbox)\b[\s\S]*?%\}`,
  'g',
)
const START_TAG = /<[A-Za-z](?:"[^"]*"|'[^']*'|[^'">])*>/g

export type TemplateKind = 'blade' | 'twig'

export function splitDirectives(text: string, kind: TemplateKind): string {
  const tags: [number, number][] = []
  for (const found of text.matchAll(START_TAG)) tags.push([found.index, found.index + found[0].length])
  const insideTag = (at: number) => tags.some(([from, to]) => at > from && at < to)
  const pattern = kind === 'blade' ? BLADE_DIRECTIVE : TWIG_TAG
  let out = ''
  let last = 0
  for (const found of text.matchAll(pattern)) {
    if (insideTag(found.index)) continue
    out = (out + text.slice(last, found.index)).replace(/\s+$/, '')
    out += (out ? '\n' : '') + found[0] + '\n'
    last = found.index + found[0].length
    // The blanks after the directive go with the break just written.
    const blanks = /^\s*/.exec(text.slice(last))![0].length
    last += blanks
  }
  return (out + text.slice(last)).replace(/^\n/, '')
}

const BLADE_OPENING =
  /^@(?:if|unless|isset|auth|guest|env|production|can|cannot|canany|error|foreach|forelse|for|while|switch|push|prepend|pushOnce|prependOnce|once|component|fragment|verbatim|php|session|teleport|hasSection|sectionMissing)\b/

export function bladePair(line: string): [number, number] {
  if (/^@(?:end[A-Za-z]+|stop|show|append|overwrite)\b/.test(line)) return [-1, 0]
  if (/^@empty\s*\(/.test(line)) return [0, 1]
  if (/^@(?:else|elseif|empty|case|default)\b/.test(line)) return [-1, 1]
  if (/^@php\s*\(/.test(line)) return [0, 0]
  if (BLADE_OPENING.test(line)) return [0, 1]
  if (/^@(?:section|slot)\s*\(\s*(['"])[^'"]*\1\s*\)$/.test(line)) return [0, 1]
  return [0, 0]
}

export function twigPair(line: string): [number, number] {
  const found = /^\{%-?\s*(\w+)/.exec(line)
  if (!found) return [0, 0]
  const name = found[1]
  if (name.startsWith('end')) return [-1, 0]
  if (name === 'else' || name === 'elseif') return [-1, 1]
  if (name === 'set') return line.endsWith('%}') && !line.includes('=') ? [0, 1] : [0, 0]
  if (/^(?:if|for|block|macro|embed|apply|with|verbatim|autoescape|sandbox)$/.test(name))
    return new RegExp(String.raw`\{%-?\s*end${name}\b`).test(line) ? [0, 0] : [0, 1]
  return [0, 0]
}

export function indentDirectives(text: string, kind: TemplateKind, unit: string): string {
  const pair = kind === 'blade' ? bladePair : twigPair
  const out: string[] = []
  let depth = 0
  let blanks = 0
  for (const line of text.split('\n')) {
    if (line.trim() === '') {
      if (++blanks <= 2) out.push('')
      continue
    }
    blanks = 0
    const [before, after] = pair(line.trim())
    depth = Math.max(0, depth + before)
    out.push(unit.repeat(depth) + line.trimEnd())
    depth += after
  }
  return out.join('\n')
}
