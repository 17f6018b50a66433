// The orderly close of a window: unsaved work is saved or kept by the session (or given up by
// the user's choice), the wait tokens are released, and only then is the window destroyed.

export interface CloseDeps {
  // Saves or keeps the unsaved tabs, asking Save / Don't save / Cancel when they would be lost
  // (hot exit off, or the session could not be written); false keeps the window open.
  prepare(): Promise<boolean>
  leaveWindowList(): Promise<boolean>
  saveSession(): Promise<unknown>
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
        if (!(await deps.prepare())) return false
        const othersStay = await deps.leaveWindowList().catch(() => false)
        await deps.saveSession().catch(() => undefined)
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
