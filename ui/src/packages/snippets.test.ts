// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest'
import { CompletionContext } from '@codemirror/autocomplete'
import { EditorSelection, EditorState } from '@codemirror/state'
import { EditorView } from '@codemirror/view'
import { documentFacet } from '../editor/hooks'
import type { InstalledPackage } from '../lsp/definitions'
import type { TextDocument } from '../workbench/model/types'
import { editorTemplate, packageSnippets, readPackageSnippets, snippetCompletions } from './snippets'

const pkg = (id: string, manifest: unknown): InstalledPackage =>
  ({ id, dir: `/pk/${id}`, runtime: '', storage: '', version: '1', entry: {}, manifest }) as InstalledPackage

afterEach(() => {
  packageSnippets.value = new Map()
})

describe('package snippets', () => {
  it('are read per language from the files the manifests name; a broken file is skipped', async () => {
    const files: Record<string, string> = {
      'a:py.json': '{ // comments allowed\n "For loop": {"prefix": ["for", "fori"], "body": ["for ${1:x} in $2:", "\\tpass"], "description": "loop"},\n "No body": {"prefix": "nb"} }',
      'b:py.json': '{"Main": {"prefix": "main", "body": "if __name__ == \\"__main__\\":"}}',
      'b:broken.json': '{',
    }
    const read = async (id: string, path: string) => {
      const text = files[`${id}:${path}`]
      if (text === undefined) throw new Error('missing')
      return text
    }
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined)
    const found = await readPackageSnippets([pkg('a', { snippets: { python: 'py.json' } }), pkg('b', { snippets: { python: 'py.json', go: 'broken.json' } }), pkg('c', { snippets: 'x' })], read)
    expect(error).toHaveBeenCalledTimes(1)
    error.mockRestore()
    expect([...found.keys()]).toEqual(['python'])
    expect(found.get('python')).toEqual([
      { prefix: 'for', body: 'for ${1:x} in $2:\n\tpass', description: 'loop' },
      { prefix: 'fori', body: 'for ${1:x} in $2:\n\tpass', description: 'loop' },
      { prefix: 'main', body: 'if __name__ == "__main__":', description: 'Main' },
    ])
    expect(editorTemplate('for ${1:x} in $2: $ cost')).toBe('for ${1:x} in ${2}: $ cost')
  })

  it("are offered for the document's language and insert with their fields", () => {
    packageSnippets.value = new Map([['python', [{ prefix: 'fori', body: 'for ${1:i} in range($2):', description: 'loop' }]]])
    const state = (language: string) =>
      EditorState.create({
        doc: 'fo',
        selection: EditorSelection.cursor(2),
        extensions: [documentFacet.of({ language, path: '/w/a.py', remote: null } as unknown as TextDocument)],
      })
    expect(snippetCompletions(new CompletionContext(state('go'), 2, false))).toBeNull()
    const result = snippetCompletions(new CompletionContext(state('python'), 2, false))
    expect(result?.from).toBe(0)
    expect(result?.options.map((o) => o.label)).toEqual(['fori'])
    const view = new EditorView({ state: state('python') })
    const apply = result!.options[0].apply as (view: EditorView, completion: unknown, from: number, to: number) => void
    apply(view, result!.options[0], 0, 2)
    expect(view.state.doc.toString()).toBe('for i in range():')
    expect(view.state.sliceDoc(view.state.selection.main.from, view.state.selection.main.to)).toBe('i')
    view.destroy()
  })
})
