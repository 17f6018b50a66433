// JSON re-layout that tolerates comments and single quotes: one member per line, "{}" and "[]"
// kept whole, one top-level value per line kept so.
export function formatJson(text: string, unit: string): string {
  let out = ''
  let depth = 0
  const newline = () => {
    out += '\n' + unit.repeat(depth)
  }
  const nextNonBlank = (from: number) => {
    let i = from
    while (i < text.length && /\s/.test(text[i])) i++
    return i
  }
  for (let i = 0; i < text.length; i++) {
    const ch = text[i]
    if (ch === '"' || ch === "'") {
      let j = i + 1
      while (j < text.length && text[j] !== ch) j += text[j] === '\\' ? 2 : 1
      out += text.slice(i, j + 1)
      i = j
    } else if (ch === '/' && text[i + 1] === '/') {
      const end = text.indexOf('\n', i)
      const comment = text.slice(i, end < 0 ? text.length : end)
      // A comment on a fresh line keeps that line's indentation; after a value it gets one space.
      if (!/\n[ \t]*$/.test(out)) {
        out = out.replace(/[ \t]+$/, '')
        if (out !== '') out += ' '
      }
      out += comment
      newline()
      i = end < 0 ? text.length : end
    } else if (ch === '/' && text[i + 1] === '*') {
      const end = text.indexOf('*/', i + 2)
      const stop = end < 0 ? text.length : end + 2
      out += text.slice(i, stop)
      i = stop - 1
    } else if (ch === '{' || ch === '[') {
      const j = nextNonBlank(i + 1)
      if (text[j] === (ch === '{' ? '}' : ']')) {
        out += ch + text[j]
        i = j
      } else {
        depth++
        out += ch
        newline()
      }
    } else if (ch === '}' || ch === ']') {
      depth = Math.max(0, depth - 1)
      out = out.replace(/\n[ \t]*$/, '')
      newline()
      out += ch
    } else if (ch === ',') {
      out += ','
      newline()
    } else if (ch === ':') out += ': '
    else if (/\s/.test(ch)) {
      if (depth === 0 && ch === '\n' && out !== '' && !out.endsWith('\n')) {
        const next = text[nextNonBlank(i)]
        if (next !== undefined && /[{["\d\-tfn]/.test(next)) out += '\n'
      }
    } else out += ch
  }
  return out.replace(/[ \t]+\n/g, '\n')
}
