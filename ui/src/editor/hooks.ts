// How editor features find the document a state belongs to, and how other modules add their own
// editor extensions and completion provider.
import { Facet, type Extension } from '@codemirror/state'
import type { CompletionSource } from '@codemirror/autocomplete'
import type { TextDocument } from '../workbench/model/types'

// The document that owns a state: its first provided value, or null for a state of no document
// (a comparison pane, a settings preview).
export const documentFacet = Facet.define<TextDocument, TextDocument | null>({
  combine: (values) => values[0] ?? null,
})

export interface EditorHooks {
  // The completion provider consulted by word completion, or null.
  complete: CompletionSource | null
  // Appended to the base set of every document created after they were registered.
  extensions: Extension[]
}

// Filled while the front end loads, before the first document is created.
export const editorHooks: EditorHooks = { complete: null, extensions: [] }
