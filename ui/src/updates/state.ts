// Updates in the interface: the window's schedule of checks, the download of a found update
// at once, the offer to install it (now, when the editor closes, later), and the what's-new
// notice and dialog.
import { ref } from 'vue'

import { backend } from '../backend'
import { askUser } from '../dialogs/queue'
import { dismissToast, showToast } from '../dialogs/toasts'
import { errorText, translate as t } from '../i18n'
import { settings } from '../settings'
import { shell } from '../shell'
import { parseReleaseNotes, type ReleaseNotes } from './notes'
import { isMandatoryUpdate, type UpdateInfo } from './versions'

export const whatsNewVersion = ref<string | null>(null)

let readyUpdate: UpdateInfo | null = null
let installOnClose = false
let updateBusy = false
let readyToast: number | null = null
let intervalTimer: ReturnType<typeof setInterval> | null = null

const inAppShell = () => shell().kind === 'desktop' || shell().kind === 'browser'

export async function appVersion(): Promise<string> {
  return String(await shell().invoke('plugin:app|version', {}))
}

const proxySetting = () => (typeof settings.proxy === 'string' && settings.proxy ? settings.proxy : null)

export function startUpdateChecks(): void {
  if (!inAppShell() || settings.update_check === false) return
  setTimeout(() => void checkForUpdates(false), 10_000)
  let hours = Number(settings.update_check_interval_hours)
  if (!hours || Number.isNaN(hours)) hours = 6
  if (hours < 1) hours = 1
  if (intervalTimer) clearInterval(intervalTimer)
  intervalTimer = setInterval(() => void checkForUpdates(false), hours * 3_600_000)
}

// A background check that cannot reach the update server (offline, a proxy, browser mode on a
// closed network) is a normal outcome: noted once in the log, as information, until one works.
let failureNoted = false
function noteFailedCheck(text: string): void {
  if (failureNoted) return
  failureNoted = true
  console.info(`update check: ${text}`)
}

export async function checkForUpdates(manual: boolean): Promise<void> {
  if (!inAppShell()) {
    if (manual) showToast(t('update.unavailable'))
    return
  }
  if (updateBusy) return
  if (readyUpdate) {
    void offerUpdate(readyUpdate)
    return
  }
  updateBusy = true
  try {
    const channel = typeof settings.update_channel === 'string' && settings.update_channel ? settings.update_channel : 'stable'
    const info = (await backend.updateCheck(channel, proxySetting())) as UpdateInfo | null
    failureNoted = false
    if (!info) {
      if (manual) showToast(t('update.upToDate', { version: await appVersion().catch(() => '?') }))
      return
    }
    if (manual) showToast(t('update.downloading', { version: info.version }))
    await backend.updateDownload()
    readyUpdate = info
    void offerUpdate(info)
  } catch (e) {
    const text = errorText(e)
    if (/signature/i.test(text)) showToast(t('update.badSignature'), 'error', { timeout: 10_000 })
    else if (manual) showToast(t('update.error', { detail: text }), 'error', { timeout: 10_000 })
    else noteFailedCheck(text)
  } finally {
    updateBusy = false
  }
}

export async function offerUpdate(info: UpdateInfo): Promise<void> {
  const mandatory = isMandatoryUpdate(info, info.currentVersion)
  if (settings.update_install_mode === 'on_close' && !mandatory) {
    installOnClose = true
    return
  }
  if (mandatory) {
    const choice = await askUser(
      t('update.mandatory.title'),
      t('update.mandatory.message', { version: info.version, current: info.currentVersion }),
      [
        { id: 'now', label: t('update.now'), primary: true },
        { id: 'close', label: t('update.onClose') },
      ],
      'close',
    )
    if (choice === 'now') void installUpdateNow()
    else installOnClose = true
    return
  }
  if (readyToast !== null) dismissToast(readyToast)
  readyToast = showToast(t('update.ready', { version: info.version }), 'question', {
    timeout: 0,
    key: 'update',
    actions: [
      { label: t('update.now'), run: () => void installUpdateNow() },
      {
        label: t('update.onClose'),
        run: () => {
          installOnClose = true
          showToast(t('update.willInstallOnClose', { version: info.version }))
        },
      },
      { label: t('update.later'), run: () => undefined },
    ],
  })
}

export async function installUpdateNow(): Promise<void> {
  if (!readyUpdate) return
  try {
    const { saveSessionNow } = await import('../workbench/session')
    const { saveWindowState } = await import('../main/startup')
    await saveSessionNow().catch(() => undefined)
    await saveWindowState().catch(() => undefined)
    await backend.updateInstall()
    // The process ends with the install; an answer means it did not, so it restarts itself.
    await shell().invoke('plugin:process|restart', {})
  } catch (e) {
    showToast(t('update.error', { detail: errorText(e) }), 'error', { timeout: 10_000 })
  }
}

export async function installUpdateOnClose(): Promise<void> {
  if (!readyUpdate || !installOnClose) return
  try {
    await backend.updateInstall(false)
  } catch (e) {
    console.warn('update on close', errorText(e))
  }
}

export function openWhatsNew(version: string): void {
  whatsNewVersion.value = version
}

export async function loadReleaseNotes(version: string): Promise<ReleaseNotes | null> {
  const proxy = typeof settings.proxy === 'string' && settings.proxy.trim() ? settings.proxy.trim() : null
  const page = String(await backend.releaseNotesPage(proxy))
  return parseReleaseNotes(page, version)
}

export async function announceNewVersion(): Promise<void> {
  if (!inAppShell()) return
  const version = await appVersion().catch(() => '')
  let previous: string | null
  try {
    previous = localStorage.getItem('uvo:version')
    localStorage.setItem('uvo:version', version)
  } catch {
    return
  }
  if (previous && previous !== version && settings.show_whats_new !== false) {
    showToast(t('whatsNew.message', { version }), 'info', {
      timeout: 20_000,
      actions: [{ label: t('whatsNew.open'), run: () => openWhatsNew(version) }],
    })
  }
}
