// The window's one settings store, over the back end's configuration commands.
import { backend } from '../backend'
import { translate } from '../i18n'
import { createSettingsStore, type SettingsBackend } from './store'

const configBackend: SettingsBackend = {
  configRead: async (name) => (await backend.configRead(name)) as { path: string; text: string | null },
  configWrite: (name, text) => backend.configWrite(name, text),
  sublimePreferences: async () => (await backend.sublimePreferences()) as string | null,
}

export const settingsStore = createSettingsStore(configBackend, (key) => translate(key))
export const settings = settingsStore.settings
