export { applyRename, checkLikely, chooseClass, closeRename, renameState, startPhpRename } from './state'
