// What start-up and close ask of the window's session, in one place (tests replace parts of it).
import {
  ensureLoaded,
  hideToTray,
  installSessionTriggers,
  leaveWindowList,
  openProjectWindow,
  prepareClose,
  reopenWindows,
  restoreSession,
  saveSessionNow,
  scheduleSessionSave,
  unloadIdleTabs,
  windowProject,
} from '../workbench/session'
import type { TextTab } from '../workbench/model'

export interface WindowSession {
  restoreSession(read: Promise<unknown>): Promise<void>
  saveSessionNow(): Promise<unknown>
  scheduleSessionSave(delay?: number): void
  ensureLoaded(tab: TextTab): Promise<boolean>
  unloadIdleTabs(): unknown
  installTriggers(saveWindowState: () => void): () => void
  // Answers whether the window may close: unsaved text kept by the session, or saved, or given
  // up by the user's choice; false keeps the window open.
  prepareClose(): Promise<boolean>
  leaveWindowList(): Promise<boolean>
  hideToTray(): Promise<boolean>
  reopenWindows(): Promise<void>
  windowProject(): Promise<string | null>
  openProjectWindow(path: string): Promise<boolean>
}

export const windowSession: WindowSession = {
  restoreSession,
  saveSessionNow,
  scheduleSessionSave,
  ensureLoaded,
  unloadIdleTabs,
  installTriggers: (saveWindowState) => installSessionTriggers({ saveWindowState }),
  prepareClose,
  leaveWindowList,
  hideToTray,
  reopenWindows,
  windowProject,
  openProjectWindow,
}
