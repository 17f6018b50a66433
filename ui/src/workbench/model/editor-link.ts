// What the document model needs of the editor module: the state's extensions, the compartments
// that follow the settings, indentation detection, the languages and the bookmarks. Kept in one
// place so the model names each editor facility once.
import { Facet, type EditorState, type Extension, type StateEffect } from '@codemirror/state'
import type { JsonObject } from '../../settings/jsonc'
import type { DocFormat, TextDocument } from './types'

// The document that owns a state: editor features read it to learn which file they serve.
export const documentFacet = Facet.define<TextDocument, TextDocument | null>({
  combine: (values) => values[0] ?? null,
})

export function baseExtensions(): Extension[] {
  return []
}

export function initialCompartments(_settings: JsonObject, _format: DocFormat, languageExt: Extension): Extension[] {
  return [languageExt]
}

export function reconfigureCompartments(
  _settings: JsonObject,
  _format: DocFormat,
  _languageExt: Extension,
): StateEffect<unknown>[] {
  return []
}

export function detectIndentation(_text: string): { useTabs: boolean; size: number } | null {
  return null
}

// The language of a file by its name and first line; "plaintext" when none is known.
export function languageOf(_name: string, _firstLine: string): string {
  return 'plaintext'
}

export async function loadLanguageExtension(_id: string, _variant: string | null): Promise<Extension> {
  return []
}

export function bookmarkPositions(_state: EditorState): number[] {
  return []
}

export function setBookmarks(_positions: number[]): StateEffect<unknown>[] {
  return []
}
