import { readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { compileStyle } from 'vue/compiler-sfc'
import { describe, expect, it } from 'vitest'

import { builtinThemes } from '../themes/builtin'
import { themeProperties } from '../themes/theme'

const here = __dirname
const componentDir = join(here, 'components')
const components = readdirSync(componentDir).filter((f) => f.endsWith('.css'))
const globals = readdirSync(here).filter((f) => f.endsWith('.css'))
const read = (path: string) => readFileSync(path, 'utf8').replace(/\/\*[\s\S]*?\*\//g, '')

// Selectors of the ordinary rules (not at-rules such as @font-face or @media's own line).
function selectors(css: string): string[] {
  const out: string[] = []
  for (const m of css.matchAll(/([^{}]+)\{/g)) {
    const head = m[1]!.trim()
    if (!head.startsWith('@') && !/^(from|to|\d+%)$/.test(head)) out.push(...head.split(',').map((s) => s.trim()))
  }
  return out
}

describe('component style blocks', () => {
  it.each(components)('%s compiles scoped, every rule kept inside its component', (file) => {
    const result = compileStyle({ source: read(join(componentDir, file)), filename: file, id: 'data-v-t', scoped: true })
    expect(result.errors).toEqual([])
    for (const selector of selectors(result.code)) expect(selector).toContain('[data-v-t]')
  })
})

// Properties that something is known to write: the theme (for every built-in), the root rule,
// the application from the settings, and components on single elements.
const fromSettings = [
  '--editor-font-size', '--editor-line-height', '--editor-ligatures', '--font-code', '--ui-font-size',
  '--tree-font-size', '--tree-icon-size', '--tab-font-size', '--tab-icon-size', '--tab-height',
]
const fromElements = [
  '--root-color', '--server-color', '--split', '--sticky-gutter', '--sticky-shift', '--large-font',
  '--large-row', '--diff-kind', '--depth',
]
// Interface tokens a theme may add; the styles read them with a fallback.
const optionalTokens = [
  '--ui-success', '--ui-error', '--ui-warning', '--ui-accent-text', '--ui-accent-bg', '--ui-bg-active',
  '--ui-bg-input',
]
// The .vue files of the front end, with their text.
function vueFiles(dir: string): string[] {
  const out: string[] = []
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name)
    if (entry.isDirectory()) out.push(...vueFiles(path))
    else if (entry.name.endsWith('.vue')) out.push(path)
  }
  return out
}
const componentFiles = vueFiles(join(here, '..'))

describe('custom properties', () => {
  const known = new Set([...fromSettings, ...fromElements])
  for (const theme of builtinThemes) for (const [name] of themeProperties(theme)) known.add(name)
  for (const m of read(join(here, 'root.css')).matchAll(/(--[\w-]+)\s*:/g)) known.add(m[1]!)
  const sources = [
    ...globals.map((f) => join(here, f)),
    ...components.map((f) => join(componentDir, f)),
    join(here, '../themes/editor.ts'),
    ...componentFiles,
  ]

  it('every property read without a fallback is written by the theme, the root rule, the settings or its element', () => {
    const unknown = new Set<string>()
    for (const path of sources) {
      for (const m of read(path).matchAll(/var\((--[\w-]+)\)/g)) if (!known.has(m[1]!)) unknown.add(`${m[1]} in ${path}`)
    }
    expect([...unknown]).toEqual([])
  })

  // A name nobody writes keeps its fallback in every theme: a dark grey box in the light theme.
  it('every property read with a fallback is one of those too, or an optional interface token', () => {
    const allowed = new Set([...known, ...optionalTokens])
    const unknown = new Set<string>()
    for (const path of sources) {
      for (const m of read(path).matchAll(/var\((--[\w-]+)\s*,/g)) if (!allowed.has(m[1]!)) unknown.add(`${m[1]} in ${path}`)
    }
    expect([...unknown]).toEqual([])
  })
})

// Blocks whose components are not part of the window yet.
const awaitingComponents = new Set<string>([])

describe('components and their blocks', () => {
  it('no component writes style text of its own: each includes a block file that exists', () => {
    const own: string[] = []
    for (const path of componentFiles) {
      for (const m of readFileSync(path, 'utf8').matchAll(/<style\b([^>]*)>/g)) {
        const src = /src="([^"]+)"/.exec(m[1]!)?.[1]
        if (!src || !components.includes(src.split('/').pop()!)) own.push(path)
      }
    }
    expect(own).toEqual([])
  })

  it('every block file is included by a component', () => {
    const included = new Set<string>()
    for (const path of componentFiles)
      for (const m of readFileSync(path, 'utf8').matchAll(/<style\b[^>]*src="[^"]*\/([\w-]+\.css)"/g)) included.add(m[1]!)
    expect(components.filter((file) => !included.has(file) && !awaitingComponents.has(file))).toEqual([])
  })
})
