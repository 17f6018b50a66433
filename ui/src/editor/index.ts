// The editor set-up: the extensions of every document state, indentation, and the languages.
export { documentFacet, editorHooks, type EditorHooks } from './hooks'
export {
  baseExtensions,
  compartmentKeys,
  compartments,
  compartmentValues,
  foldMarker,
  initialCompartments,
  reconfigureCompartments,
  rulers,
  type CompartmentKey,
} from './setup'
export {
  detectIndentation,
  indentationFolding,
  indentationFoldRange,
  insertIndentation,
  type DetectedIndentation,
} from './indent'
export {
  languageById,
  languageForPath,
  languageTable,
  loadLanguageSupport,
  type LanguageEntry,
} from './languages'
