// Comparisons: the state of text, large-file and folder comparison tabs, synced groups, and the
// commands that open and drive them.
export {
  compareControls,
  comparisonStatus,
  compareTabs,
  compareTabWithFile,
  compareWithClipboard,
  compareWithHead,
  compareWithSaved,
  groupSyncOn,
  openFileComparison,
  openFolderComparison,
  openTextComparison,
  pickFilesToCompare,
  pickFoldersToCompare,
  specOf,
  SYNC_ID,
  type CompareControls,
  type CompareSpec,
  type TextSideSpec,
} from './store'
export { toggleGroupSync } from './sync'
export { registerCompareCommands } from './commands'
