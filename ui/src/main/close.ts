// The orderly close of a window: unsaved work is saved or kept by the session, the wait tokens
// are released, and only then is the window destroyed.

export interface CloseDeps {
  hotExit(): boolean
  dirtyTabIds(): string[]
  // Save / Don't save / Cancel about `n` unsaved tabs: "save", "discard" or "cancel".
  askAboutUnsaved(n: number): Promise<'save' | 'discard' | 'cancel'>
  saveTab(id: string): Promise<boolean>
  leaveWindowList(): Promise<boolean>
  // Writes the session; answers false when the user chose to keep the window open (a session
  // that could not be written leaves the unsaved tabs to an explicit question).
  saveSession(): Promise<boolean>
  saveWindowState(): Promise<void>
  flushZoom(): Promise<void>
  releaseWaitTokens(): Promise<void>
  stopLanguageServers(): Promise<void>
  installUpdateOnClose(): Promise<void>
  destroy(): Promise<void>
}

export const LANGUAGE_SERVER_STOP_MS = 1500

function within(promise: Promise<unknown>, ms: number): Promise<unknown> {
  return Promise.race([promise.catch(() => undefined), new Promise((resolve) => setTimeout(resolve, ms))])
}

export function createCloser(deps: CloseDeps) {
  let closing = false
  return {
    get closing() {
      return closing
    },
    // Answers whether the window was destroyed (false: cancelled, a save failed, or already closing).
    async closeWindow(): Promise<boolean> {
      if (closing) return false
      closing = true
      try {
        if (!deps.hotExit()) {
          const dirty = deps.dirtyTabIds()
          if (dirty.length > 0) {
            const answer = await deps.askAboutUnsaved(dirty.length)
            if (answer === 'cancel') return false
            if (answer === 'save') {
              for (const id of dirty) if (!(await deps.saveTab(id))) return false
            }
          }
        }
        const othersStay = await deps.leaveWindowList().catch(() => false)
        if (!(await deps.saveSession())) return false
        await deps.saveWindowState().catch(() => undefined)
        await deps.flushZoom().catch(() => undefined)
        await deps.releaseWaitTokens().catch(() => undefined)
        await within(deps.stopLanguageServers(), LANGUAGE_SERVER_STOP_MS)
        if (!othersStay) await deps.installUpdateOnClose().catch(() => undefined)
        await deps.destroy()
        return true
      } finally {
        closing = false
      }
    },
  }
}
