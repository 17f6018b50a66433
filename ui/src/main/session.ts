// What start-up and close ask of the window's session. The session module installs the real
// functions; until it does, a window restores nothing and keeps nothing.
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
}

export const windowSession: WindowSession = {
  restoreSession: async (read) => {
    await read.catch(() => undefined)
  },
  saveSessionNow: async () => true,
  scheduleSessionSave: () => undefined,
  ensureLoaded: async (tab) => tab.doc.loaded,
  unloadIdleTabs: () => undefined,
  installTriggers: () => () => undefined,
  prepareClose: async () => true,
  leaveWindowList: async () => false,
  hideToTray: async () => false,
  reopenWindows: async () => undefined,
  windowProject: async () => null,
}

export function installWindowSession(session: Partial<WindowSession>): void {
  Object.assign(windowSession, session)
}
