// What the document model takes from the editor module, named once: the state's extensions, the
// compartments that follow the settings, indentation detection, the languages and the bookmarks.
import type { EditorState, Extension, StateEffect } from '@codemirror/state'
import {
  bookmarkPositions as editorBookmarkPositions,
  languageForPath,
  loadLanguageSupport,
  setBookmarks as editorSetBookmarks,
} from '../../editor'

export {
  baseExtensions,
  detectIndentation,
  documentFacet,
  initialCompartments,
  reconfigureCompartments,
} from '../../editor'

// The language of a file by its name and first line; "plaintext" when none is known.
export function languageOf(name: string, firstLine: string): string {
  return languageForPath(name, firstLine)
}

export function loadLanguageExtension(id: string, variant: string | null): Promise<Extension> {
  return loadLanguageSupport(id, variant)
}

export function bookmarkPositions(state: EditorState): number[] {
  return editorBookmarkPositions(state)
}

export function setBookmarks(positions: number[]): StateEffect<unknown>[] {
  return [editorSetBookmarks(positions)]
}
