// The window's session: restore at start-up, saves, kept unsaved text and undo histories, the
// window list, closing and local history.
export {
  buildSessionRecord,
  ensureLoaded,
  restoreSession,
  saveSessionNow,
  scheduleSessionSave,
  sessionRestored,
  sessionWindowKey,
  unloadIdleTabs,
} from './session'
export { trackChange, discardKept, keptIds } from './buffers'
export { installSessionTriggers, type TriggerOptions } from './triggers'
export { exitApp, hideToTray, isExiting, leaveWindowList, prepareClose, reopenWindows, windowProject } from './windows'
export { addAutoVersions, addSaveToHistory } from './history'
export { emptyWindowKey, projectWindowKey } from './ids'
