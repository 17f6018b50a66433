// What a window reads again after sync wrote material of some groups on this computer.

export interface SyncReloads {
  reloadConnections: () => unknown
  reloadSettings: () => unknown
  reloadKeybindings: () => unknown
  reloadUserThemes: () => unknown
  refreshBatches: () => unknown
}

// The steps in their order, each awaited; "secrets" alone reloads nothing.
export function syncReloadHandler(steps: SyncReloads): (groups: string[]) => Promise<void> {
  return async (groups) => {
    if (groups.includes('servers') || groups.includes('keys')) await steps.reloadConnections()
    if (groups.includes('settings')) {
      await steps.reloadSettings()
      await steps.reloadKeybindings()
    }
    if (groups.includes('themes')) await steps.reloadUserThemes()
    if (groups.includes('batches')) {
      try {
        await steps.refreshBatches()
      } catch {
        // The panel keeps the list it had.
      }
    }
  }
}
