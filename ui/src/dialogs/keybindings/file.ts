// Writing the user's list of bindings to keybindings.json, and the Sublime Text import over the
// real back end. A file that does not read as a list is never rewritten: the user's text stays.
import { backend } from '../../backend'
import { KEYBINDINGS_FILE, setUserBindings, type UserBinding } from '../../commands/keymap'
import { errorText, plural, translate } from '../../i18n'
import { settingsStore } from '../../settings'
import { parseJsonc } from '../../settings/jsonc'
import { runSublimeImport } from '../../settings/sublime'
import { askUser } from '../queue'
import { showToast } from '../toasts'
import { keybindingsText } from './model'

const TOAST_MS = 10000

export async function readKeybindings(): Promise<{ path: string; text: string | null }> {
  return (await backend.configRead(KEYBINDINGS_FILE)) as { path: string; text: string | null }
}

/**
 * Why the file's text cannot be rewritten, or null when it can. The list in force leaves out
 * entries the key dispatcher cannot read (and keeps the old list when one has keys that are not
 * text), so a rewrite from it would drop them: such a file is left for the user to mend.
 */
export function brokenReason(text: string | null): string | null {
  if (text === null || text.trim() === '') return null
  let parsed: unknown
  try {
    parsed = parseJsonc(text)
  } catch (failure) {
    return errorText(failure)
  }
  if (!Array.isArray(parsed)) return translate('kb.notList')
  for (const [index, entry] of parsed.entries()) {
    const record = typeof entry === 'object' && entry !== null && !Array.isArray(entry) ? (entry as Record<string, unknown>) : null
    if (!record || typeof record.command !== 'string') return translate('kb.entryNoCommand', { index: index + 1 })
    if (record.keys !== undefined && record.keys !== null && typeof record.keys !== 'string')
      return translate('keybindings.keysNotText', { command: record.command })
  }
  return null
}

/** Writes the list in the file's format and puts it in force; answers whether it was written. */
export async function writeUserList(list: readonly UserBinding[]): Promise<boolean> {
  try {
    const { text } = await readKeybindings()
    const broken = brokenReason(text)
    if (broken !== null) {
      showToast(translate('kb.fileBroken', { detail: broken }), 'error', { timeout: TOAST_MS })
      return false
    }
    await backend.configWrite(KEYBINDINGS_FILE, keybindingsText(text, list, translate('settings.keybindingsHeader')))
    setUserBindings([...list])
    return true
  } catch (failure) {
    showToast(translate('kb.saveError', { detail: errorText(failure) }), 'error', { timeout: TOAST_MS })
    return false
  }
}

export function importFromSublime(): Promise<void> {
  return runSublimeImport({
    preferences: async () => (await backend.sublimePreferences()) as string | null,
    keymap: async () => (await backend.sublimeKeymap()) as string | null,
    readKeybindings: async () => (await readKeybindings()).text,
    writeKeybindings: (text) => backend.configWrite(KEYBINDINGS_FILE, text),
    saveSettings: (values) => settingsStore.saveSettings(values),
    setUserBindings,
    report: (title, text) => askUser(title, text, [{ id: 'ok', label: translate('dialog.ok'), primary: true }], 'ok'),
    translate,
    plural,
    errorText,
  })
}
