// The language servers inside the editor: their diagnostics as lint marks, their completion as
// a completion source. The jumps they answer are in navigation.ts.
import type { CompletionContext, CompletionResult } from '@codemirror/autocomplete'
import { linter, setDiagnostics, type Diagnostic as EditorDiagnostic } from '@codemirror/lint'
import { EditorState, type Extension } from '@codemirror/state'
import { documentFacet, editorHooks } from '../editor'
import { snippetCompletions } from '../packages/snippets'
import { groupViews } from '../workbench/model'
import { infoTooltips } from './info'
import { clientsFor, diagnosticsFor, flushDocumentChange, onDiagnostics } from './servers'
import {
  completionItems,
  completionType,
  insertionOf,
  offsetOf,
  pathToUri,
  positionOf,
  severityName,
} from './protocol'

function uriOf(state: EditorState): string | null {
  const doc = state.facet(documentFacet)
  return doc?.path && !doc.remote ? pathToUri(doc.path) : null
}

/** The server diagnostics of the state's document, placed on its current text. */
export function editorDiagnostics(state: EditorState): EditorDiagnostic[] {
  const uri = uriOf(state)
  if (!uri) return []
  return diagnosticsFor(uri).map((d) => {
    const from = offsetOf(state.doc, d.range.start)
    const to = Math.max(from, offsetOf(state.doc, d.range.end))
    return { from, to, severity: severityName(d.severity), message: d.message, source: d.source }
  })
}

const serverLinter = linter((view) => editorDiagnostics(view.state), { delay: 150 })

/** The completion of the document's first ready server that offers it, or null. */
export async function serverCompletion(context: CompletionContext): Promise<CompletionResult | null> {
  const doc = context.state.facet(documentFacet)
  if (!doc?.path || doc.remote) return null
  const client = clientsFor(doc).find((candidate) => candidate.has('completionProvider'))
  if (!client) return null
  const word = context.matchBefore(/[\w$]+$/)
  const triggers = ((client.capabilities.completionProvider as { triggerCharacters?: string[] } | undefined)?.triggerCharacters ?? [])
  const before = context.state.sliceDoc(Math.max(0, context.pos - 1), context.pos)
  const triggered = triggers.includes(before)
  if (!context.explicit && !word && !triggered) return null
  flushDocumentChange(doc, context.state.doc.toString())
  const result = await client
    .request('textDocument/completion', {
      textDocument: { uri: pathToUri(doc.path) },
      position: positionOf(context.state.doc, context.pos),
      context: triggered && !word ? { triggerKind: 2, triggerCharacter: before } : { triggerKind: 1 },
    }, 15_000)
    .catch(() => null)
  if (context.aborted || result === null) return null
  const items = completionItems(result)
  if (!items.length) return null
  const ranked = [...items].sort((a, b) => (a.sortText ?? a.label).localeCompare(b.sortText ?? b.label))
  return {
    from: word?.from ?? context.pos,
    options: ranked.map((item, index) => ({
      label: (item.filterText ?? item.label).trim() || item.label,
      displayLabel: item.label.trim(),
      detail: item.detail,
      type: completionType(item.kind),
      apply: insertionOf(item),
      boost: Math.max(-99, 99 - index),
    })),
    validFor: /^[\w$]*$/,
  }
}

/** Adds the editor extensions and the completion provider; call before the first document. */
export function installLanguageFeatures(): () => void {
  const extensions: Extension[] = [
    serverLinter,
    infoTooltips,
    EditorState.languageData.of(() => [{ autocomplete: serverCompletion }, { autocomplete: snippetCompletions }]),
  ]
  editorHooks.extensions.push(...extensions)
  editorHooks.complete = serverCompletion
  // New diagnostics reach the editors that show their document at once (the linter itself runs
  // again only after an edit, or when a document is shown).
  return onDiagnostics((uri) => {
    for (const view of groupViews.values())
      if (view && uriOf(view.state) === uri) view.dispatch(setDiagnostics(view.state, editorDiagnostics(view.state)))
  })
}
