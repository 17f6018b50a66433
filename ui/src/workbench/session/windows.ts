// The window list (the secondary windows that come back at the next start), closing and exiting.
import { backend } from '../../backend'
import { askUser } from '../../dialogs/queue'
import { showToast } from '../../dialogs/toasts'
import { errorText, translate } from '../../i18n'
import { settings } from '../../settings'
import { insideShell } from '../../main/window'
import { shell } from '../../shell'
import { baseName, isProjectFile, PROJECT_EXTENSION } from '../model'
import type { TextTab } from '../model/types'
import { allTabs } from '../model/workspace'
import { needsBuffer } from './buffers'
import { projectWindowKey } from './ids'
import { model } from './model-link'
import { keepNoUnsavedText, saveSessionNow, sessionWindowKey } from './session'

const APP_NAME = 'Uvo Rudi'

interface WindowEntry {
  key: string
  project: string
  title: string
}

let exiting = false

async function windowList(): Promise<unknown[]> {
  const list = await backend.windowsRead()
  return Array.isArray(list) ? list : []
}

function isEntry(value: unknown): value is WindowEntry {
  return typeof value === 'object' && value !== null && typeof (value as WindowEntry).key === 'string'
}

/** In the main window inside the shell: opens every window of the list. Failures are ignored. */
export async function reopenWindows(): Promise<void> {
  if (sessionWindowKey() !== 'main' || !insideShell()) return
  let list: unknown[]
  try {
    list = await windowList()
  } catch {
    return
  }
  for (const entry of list) {
    if (!isEntry(entry)) continue
    const title = typeof entry.title === 'string' && entry.title ? `${entry.title} — ${APP_NAME}` : APP_NAME
    await backend.windowOpen(entry.key, title).catch(() => {})
  }
}

/**
 * Opens a window of its own for a project (a folder or a project file). Its entry goes into the
 * window list first: the new window reads its project from there, and comes back at the next start.
 */
/** Answers whether the window opened; a failure is shown to the user. */
export async function openProjectWindow(path: string): Promise<boolean> {
  const key = projectWindowKey(path)
  const name = isProjectFile(path) ? baseName(path).slice(0, -PROJECT_EXTENSION.length) : baseName(path)
  try {
    let list: unknown[] = []
    try {
      list = await windowList()
    } catch {
      // An unreadable list starts again with this window.
    }
    const others = list.filter((entry) => !(isEntry(entry) && entry.key === key))
    await backend.windowsWrite([...others, { key, project: path, title: name }])
    await backend.windowOpen(key, `${name} — ${APP_NAME}`)
    return true
  } catch (failure) {
    showToast(translate('error.open', { name, detail: errorText(failure) }), 'error', { timeout: 8000 })
    return false
  }
}

/** The labels of the application's other windows (none when the shell cannot say). */
async function otherWindows(): Promise<string[]> {
  try {
    const labels = await shell().invoke('plugin:window|get_all_windows', {})
    return Array.isArray(labels) ? labels.filter((l): l is string => typeof l === 'string' && l !== shell().label) : []
  } catch {
    return []
  }
}

/**
 * Before a window closes: a secondary window leaves the window list so it does not come back.
 * Answers whether other windows of the application stay open.
 */
export async function leaveWindowList(): Promise<boolean> {
  if (!insideShell()) return false
  const others = await otherWindows()
  if (others.length === 0) return false
  const key = sessionWindowKey()
  if (key !== 'main') {
    try {
      const list = await windowList()
      await backend.windowsWrite(list.filter((entry) => !(isEntry(entry) && entry.key === key)))
    } catch {
      // The window then reopens at the next start, which loses nothing.
    }
  }
  return true
}

/** The project this secondary window was opened for; none in the main window. */
export async function windowProject(): Promise<string | null> {
  const key = sessionWindowKey()
  if (key === 'main') return null
  try {
    const entry = (await windowList()).find((e) => isEntry(e) && e.key === key) as WindowEntry | undefined
    return entry && typeof entry.project === 'string' && entry.project ? entry.project : null
  } catch {
    return null
  }
}

export function isExiting(): boolean {
  return exiting
}

/** Marks the application as exiting and closes this window, never to the tray. */
export async function exitApp(): Promise<void> {
  exiting = true
  if (insideShell()) await shell().window('close').catch(() => {})
}

/** Whether another window of the editor is on the screen; one that cannot be read is not. */
async function anotherWindowVisible(): Promise<boolean> {
  const current = shell()
  let labels: unknown
  try {
    labels = await current.invoke('plugin:window|get_all_windows')
  } catch {
    return false
  }
  for (const label of Array.isArray(labels) ? labels : []) {
    if (label === current.label || typeof label !== 'string') continue
    const visible = await current.invoke('plugin:window|is_visible', { label }).catch(() => false)
    if (visible === true) return true
  }
  return false
}

/**
 * On a close request: hides the window in the tray instead, when closing to the tray is on, no
 * other window is on the screen and the user has not asked to exit. Answers whether it did; the
 * back end refuses while there is no tray icon to bring the window back, and the window closes.
 */
export async function hideToTray(): Promise<boolean> {
  if (exiting || settings.tray_close !== true || !insideShell()) return false
  if (await anotherWindowVisible()) return false
  return (await backend.trayHide()) === true
}

function unsavedTabs(): TextTab[] {
  return allTabs().filter((tab): tab is TextTab => {
    if (tab.kind !== 'text') return false
    if (tab.doc.loaded && tab.doc.state) return needsBuffer(tab.doc)
    return tab.dirty
  })
}

type UnsavedAnswer = 'save' | 'dontSave' | 'cancel'

function askAboutUnsaved(n: number): Promise<UnsavedAnswer> {
  return askUser(
    translate('dialog.closeApp.title'),
    translate('dialog.closeApp.message', { n }),
    [
      { id: 'save', label: translate('dialog.save'), primary: true },
      { id: 'dontSave', label: translate('dialog.dontSave'), danger: true },
      { id: 'cancel', label: translate('dialog.cancel') },
    ],
    'cancel',
  ) as Promise<UnsavedAnswer>
}

async function saveEach(tabs: TextTab[]): Promise<boolean> {
  for (const tab of tabs) if (!(await model.saveTab(tab))) return false
  return true
}

/**
 * The last session write of a closing window; answers whether the window may close. With hot
 * exit on, unsaved text is kept by it; when writing it failed, the user chooses to save, to
 * close without saving, or to cancel, so no text is lost silently. With hot exit off the close
 * flow has asked about unsaved tabs already: whatever is still unsaved is not kept.
 */
export async function prepareClose(): Promise<boolean> {
  const hotExit = settings.hot_exit !== false
  if (!hotExit && unsavedTabs().length > 0) keepNoUnsavedText()
  if ((await saveSessionNow()) || !hotExit) return true
  const unsaved = unsavedTabs()
  if (unsaved.length === 0) return true
  const answer = await askAboutUnsaved(unsaved.length)
  if (answer === 'cancel') return false
  if (answer === 'save') return saveEach(unsaved)
  return true
}
