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
  languageLabel,
  languageForPath,
  languageTable,
  loadLanguageSupport,
  type LanguageEntry,
} from './languages'
export { editorOperations } from './commands'
export {
  addNextOccurrence,
  escapeEditor,
  FAST_PATH_RANGES,
  selectAllOccurrences,
  selectionHistory,
  selectionStack,
} from './cursors'
export { createFindBar, findBarStyle, openFindBar, countMatches, countText, type MatchCount } from './findbar'
export { formatDocument, formatText, sniffLanguage, type FormatterSpec } from './format'
export {
  bookmarkPositions,
  headText,
  liveConnections,
  refreshGitGutters,
  setBookmarks,
  toggleBookmark,
} from './gutters'
export { setOtherTexts } from './complete'
export {
  clipboardHistory,
  cursorPosition,
  findNumber,
  goToLine,
  numberSelections,
  parseNumbering,
  pasteAndIndent,
  pasteText,
  recordClipboard,
} from './operations'
export { closeTagCommand } from './closeTag'
