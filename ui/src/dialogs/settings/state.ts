// The settings dialog's state, kept outside the component so that anything can open it.
import { ref, shallowReactive, type Component } from 'vue'
import type { SectionId } from './entries'

export const settingsOpen = ref(false)
export const settingsSection = ref<SectionId>('appearance')

export function openSettings(section?: SectionId): void {
  if (section) settingsSection.value = section
  settingsOpen.value = true
}

// What other subsystems contribute to the dialog once they exist: the action buttons under a
// section (packages, update check, sync, associations), the agent block, the detected shells and
// the zoom flush. A section shows only what has been contributed; nothing stands in for the rest.
export interface SettingsContributions {
  openPackages?: () => void
  checkForUpdates?: () => void
  openSync?: () => void
  openAssociations?: () => void
  agentBlock?: Component
  loadTerminalProfiles?: () => Promise<{ id: string; name: string }[]>
  defaultTerminalProfile?: () => string | null
  flushZoom?: () => Promise<void> | void
  openFile?: (path: string) => void
  themeNames?: () => string[]
}

export const settingsContributions = shallowReactive<SettingsContributions>({})
