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
export {
  exitApp,
  hideToTray,
  isExiting,
  leaveWindowList,
  openProjectWindow,
  prepareClose,
  reopenWindows,
  windowProject,
} from './windows'
export { addAutoVersions, addSaveToHistory, historyText, historyVersions, localHistoryPath, type HistoryEntry } from './history'
export { emptyWindowKey, projectWindowKey } from './ids'

import { currentTextTab, openPath, openProjectHere, workspace } from '../model'
import { ensureLoaded, saveSessionNow, sessionRestored } from './session'

// Browser tests set this flag before any page script runs, to drive the window from outside.
// Added after the main module's own hooks, which it sets once every import has run.
if (typeof window !== 'undefined' && window.__UVO_E2E__) {
  queueMicrotask(() => {
    const hooks = ((window as unknown as { __uvo?: Record<string, unknown> }).__uvo ??= {})
    hooks.session = { saveSessionNow, sessionRestored, ensureLoaded }
    hooks.model = {
      openPath,
      openProjectHere,
      workspace,
      currentText: () => currentTextTab()?.doc.text() ?? null,
      // The language extension the document's editor was built with (its variant included).
      currentLanguage: () => currentTextTab()?.doc.languageExt ?? null,
      currentTitle: () => currentTextTab()?.title ?? null,
    }
  })
}
