// The snippets of enabled packages: their manifest names one file per editor language under
// "snippets", a map of snippet names to {"prefix", "body", "description"} (prefix and body may be
// lists; body lines are joined). They are offered while typing a prefix, numbered fields ("$1",
// "${2:name}") becoming the editor's snippet fields.
import { snippetCompletion, type Completion, type CompletionContext, type CompletionResult } from '@codemirror/autocomplete'
import { shallowRef } from 'vue'
import { documentFacet } from '../editor'
import type { InstalledPackage } from '../lsp/definitions'
import { isPlainObject, parseJsonc } from '../settings/jsonc'

type ReadFile = (id: string, path: string) => Promise<string>

export interface PackageSnippet {
  prefix: string
  body: string
  description: string
}

// By editor language.
export const packageSnippets = shallowRef<Map<string, PackageSnippet[]>>(new Map())

const strings = (value: unknown): string[] =>
  typeof value === 'string' ? [value] : Array.isArray(value) ? value.filter((item): item is string => typeof item === 'string') : []

/** The snippets of one file's record; entries without a prefix or a body are skipped. */
export function snippetsOf(record: unknown): PackageSnippet[] {
  if (!isPlainObject(record)) return []
  const out: PackageSnippet[] = []
  for (const [name, value] of Object.entries(record)) {
    if (!isPlainObject(value)) continue
    const body = strings(value.body).join('\n')
    if (!body) continue
    const description = typeof value.description === 'string' ? value.description : name
    for (const prefix of strings(value.prefix)) if (prefix) out.push({ prefix, body, description })
  }
  return out
}

/** The snippets of the given packages by language; a file that cannot be read or parsed is
 * reported on the console and skipped. */
export async function readPackageSnippets(packages: InstalledPackage[], read: ReadFile): Promise<Map<string, PackageSnippet[]>> {
  const byLanguage = new Map<string, PackageSnippet[]>()
  for (const pkg of packages) {
    const files = isPlainObject(pkg.manifest) ? (pkg.manifest as Record<string, unknown>).snippets : undefined
    if (!isPlainObject(files)) continue
    for (const [language, path] of Object.entries(files)) {
      if (typeof path !== 'string') continue
      try {
        const list = snippetsOf(parseJsonc(await read(pkg.id, path)))
        byLanguage.set(language, [...(byLanguage.get(language) ?? []), ...list])
      } catch (failure) {
        console.error(`snippets ${path} of package ${pkg.id}:`, failure)
      }
    }
  }
  return byLanguage
}

/** A body in the editor's snippet syntax: "$1" becomes "${1}"; "${1:name}" stays. */
export function editorTemplate(body: string): string {
  return body.replace(/\$(\d+)/g, (_, number) => `\${${number}}`)
}

/** The snippets of the document's language whose prefix starts with the word before the caret. */
export function snippetCompletions(context: CompletionContext): CompletionResult | null {
  const doc = context.state.facet(documentFacet)
  const list = doc ? packageSnippets.value.get(doc.language) : undefined
  if (!list?.length) return null
  const word = context.matchBefore(/[\w$.-]+$/)
  if (!word && !context.explicit) return null
  const options: Completion[] = list.map((item) =>
    snippetCompletion(editorTemplate(item.body), { label: item.prefix, detail: item.description, type: 'snippet' }),
  )
  return { from: word?.from ?? context.pos, options, validFor: /^[\w$.-]*$/ }
}
