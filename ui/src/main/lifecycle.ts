// A window's life: start-up in its fixed order, showing itself, the background work, the events
// it follows, and the orderly close.
import { watch } from 'vue'
import { backend } from '../backend'
import {
  flushZoom,
  installKeyDispatch,
  loadKeybindings,
  onCommandError,
  recordJump,
  registerAllCommands,
  setDispatchSuspended,
} from '../commands'
import { currentDialog } from '../dialogs/queue'
import { listenForWindowDrags } from '../drag'
import { listenForFileDrops } from '../drag/files'
import { showToast } from '../dialogs/toasts'
import { errorText, translate } from '../i18n'
import { settingsStore } from '../settings'
import { addSyncAppliedHandler, startSync } from '../sync/store'
import { learnAppImage, offerAssociations } from '../associations'
import { announceNewVersion, installUpdateOnClose, startUpdateChecks } from '../updates'
import { syncReloadHandler } from '../sync/reload'
import { startAgentServices } from '../mcp'
import { setUpTray } from '../tray'
import { shell } from '../shell'
import { allThemes, isThemeFile, loadUserThemes } from '../themes'
import { refreshTreeFolders, revealInTree } from '../tree'
import { scheduleGitRefresh, startGitTracking } from '../git'
import { liveConnections, refreshGitGutters, setOtherTexts } from '../editor'
import {
  allTabs,
  autoSaveOnFocusLoss,
  checkExternalChanges,
  findTab,
  focusTick,
  imagePreview,
  loadProjects,
  localFolders,
  openFolderAsk,
  openPath,
  openProjectHere,
  rememberFolder,
  setProjectWindowOpener,
  setTabLoader,
  setTrackingHooks,
  startEditTracking,
  updateWindowTitle,
  workspace,
} from '../workbench/model'
import { contextMenuState } from '../commands/menus/menu'
import { registerPaletteCommands } from '../commands/palette/commands'
import { registerFindCommands } from '../find/commands'
import { applyAppearance } from './appearance'
import { createCloser } from './close'
import { OpenArgsQueue } from './openArgs'
import { openFileComparison, openFolderComparison, registerCompareCommands } from '../compare'
import { localHistoryPath } from '../workbench/session'
import { windowSession } from './session'
import {
  installLanguageFeatures,
  notifyDocumentChanged,
  notifyDocumentSaved,
  reloadPackageSupport,
  startPackages,
  stopLanguageServers,
  syncOpenDocuments,
} from '../lsp'
import { mark, saveWindowState, showWindow, startupReads, type OpenArgs } from './startup'
import { insideShell, isMainWindow } from './window'
import { connectionDialog, installReconnectNeed, loadConnections, ssh, startConnections } from '../ssh'

export const SHOW_AFTER_MS = 1500
export const POLL_MS = 3000

export interface WindowStatus {
  coreVersion: string
  memory: number | null
}

declare global {
  interface Window {
    // The desktop shell's close handshake: true when the page takes the close request.
    __uvo_close_request?: () => boolean
  }
}

const ignore = () => undefined

function wait(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms))
}

function nextFrame(): Promise<void> {
  return new Promise((resolve) => (typeof requestAnimationFrame === 'function' ? requestAnimationFrame(() => resolve()) : setTimeout(resolve, 0)))
}

function startupToast(failure: unknown): void {
  showToast(errorText(failure), 'error', { timeout: 10000 })
}

export const openArgs = new OpenArgsQueue({
  openFolder: (path) => openFolderAsk(path),
  openFile: (path, options) => openPath(path, options),
  tabExists: (id) => !!findTab(id),
  waitDone: (token) => backend.waitDone(token),
  compareFolders: async (left, right) => openFolderComparison(left, right),
  compareFiles: (left, right) => openFileComparison(left, right),
  mixedDiff: () => showToast(translate('compare.cliMixed'), 'error', { timeout: 8000 }),
})

export const closer = createCloser({
  prepare: () => windowSession.prepareClose(),
  leaveWindowList: () => windowSession.leaveWindowList(),
  saveSession: () => windowSession.saveSessionNow(),
  saveWindowState,
  flushZoom: async () => flushZoom(),
  releaseWaitTokens: () => openArgs.releaseAll(),
  stopLanguageServers: () => stopLanguageServers(),
  installUpdateOnClose: () => installUpdateOnClose(),
  destroy: async () => {
    if (insideShell()) await shell().window('destroy').catch(ignore)
  },
})

// Answers the back end once the session and the unsaved text are on disk (or could not be
// written): it ends the program then, or after its own bound.
async function writeBeforeTheEnd(): Promise<void> {
  await windowSession.saveSessionNow().catch(ignore)
  await backend.stateFlushed().catch(ignore)
}

// A close request of the shell: to the tray when that applies, else the orderly close.
export async function onCloseRequested(): Promise<void> {
  if (closer.closing) return
  if (await windowSession.hideToTray().catch(() => false)) return
  await closer.closeWindow()
}

// What `App` registers while it is set up, before it is mounted.
export function setUpWindow(): () => void {
  const stops: (() => void)[] = []
  setTabLoader((tab) => windowSession.ensureLoaded(tab))
  // Both shells open windows: the desktop one as windows, browser mode as browser tabs.
  if (shell().kind === 'desktop' || shell().kind === 'browser') {
    setProjectWindowOpener((path) => windowSession.openProjectWindow(path))
    stops.push(() => setProjectWindowOpener(null))
  }
  // A theme file read or changed counts too: the theme the settings name may only now exist.
  stops.push(
    watch(
      () => [JSON.stringify(settingsStore.settings), allThemes.value],
      () => applyAppearance(),
    ),
  )
  const scheme = typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-color-scheme: dark)') : null
  const onScheme = () => {
    if (settingsStore.settings.theme_follow_system === true) applyAppearance()
  }
  scheme?.addEventListener?.('change', onScheme)
  stops.push(() => scheme?.removeEventListener?.('change', onScheme))
  // Language servers: their editor features before the first document, their documents kept in
  // step with the tabs, and their definitions read again when node or the packages change.
  stops.push(installLanguageFeatures())
  setTrackingHooks({ notifyDocumentChanged: (tab) => notifyDocumentChanged(tab) })
  stops.push(
    watch(
      () => JSON.stringify([settingsStore.settings.node_path, settingsStore.settings.keymap_profile, settingsStore.settings.packages_disabled]),
      () => void reloadPackageSupport().catch(ignore),
    ),
  )
  stops.push(
    startEditTracking({
      syncOpenDocuments,
      revealInTree: (path, select) => void revealInTree(path, select),
      unloadIdleTabs: () => windowSession.unloadIdleTabs(),
      // The session and the file's local history follow a save through the session's own hook.
      afterSave: {
        isThemeFile,
        notifyDocumentSaved,
        loadUserThemes: () => loadUserThemes(),
        loadKeybindings: () => loadKeybindings(),
        scheduleGitRefresh,
      },
    }),
  )
  stops.push(windowSession.installTriggers(() => void saveWindowState()))
  installReconnectNeed()
  stops.push(
    watch(
      () => [...workspace.folders],
      () => {
        updateWindowTitle()
        void Promise.resolve()
          .then(() => backend.treeWatch(localFolders()))
          .catch(ignore)
        void Promise.resolve()
          .then(() => backend.filesInvalidate())
          .catch(ignore)
      },
    ),
  )
  return () => stops.forEach((stop) => stop())
}

// The start-up work, in its order; the window shows when it ends or after 1,500 ms.
async function startupWork(): Promise<void> {
  const reads = startupReads()
  try {
    await settingsStore.loadSettings(reads.settings)
  } catch (failure) {
    showToast(translate('settings.error', { detail: errorText(failure) }), 'error', { timeout: 10000 })
  }
  if (settingsStore.settingsError.value)
    showToast(translate('settings.error', { detail: settingsStore.settingsError.value }), 'error', { timeout: 10000 })
  applyAppearance()
  await loadKeybindings(reads.keybindings)
  mark('uvo:settings')
  await windowSession.restoreSession(reads.session)
  void (async () => {
    for (const folder of localFolders()) await rememberFolder(folder).catch(ignore)
  })()
  mark('uvo:restored')
  const args = await reads.args.catch(() => null)
  if (args && (args.items?.length || args.diff)) await openArgs.open(args)
  focusTick.value += 1
  status.memory = await reads.memory.catch(() => null)
  await reads.fonts.catch(ignore)
  // The workbench is drawn in the next frame; a window that starts hidden (the desktop's) draws
  // none until it is shown, so it is shown now rather than at the fallback's time.
  if (typeof document === 'undefined' || document.visibilityState !== 'hidden') await nextFrame()
}

let status: WindowStatus = { coreVersion: '…', memory: null }

// The window's start-up once `App` is mounted; answers the function that ends what it started.
export async function startWindow(shown: WindowStatus): Promise<() => void> {
  status = shown
  const stops: (() => void)[] = []
  // A reloaded page ends the terminals of its earlier load.
  void backend.terminalReset().catch(() => undefined)
  mark('uvo:mounted')
  registerAllCommands()
  registerPaletteCommands()
  // Word completion offers the words of the other loaded text tabs.
  setOtherTexts(() => allTabs().flatMap((tab) => (tab.kind === 'text' && tab.doc.state ? [tab.doc.state.doc] : [])))
  // Server files' git gutters ask for HEAD only over live connections; a connection coming or
  // going asks again.
  stops.push(
    watch(
      () => [...ssh.connected].sort().join('\n'),
      () => {
        liveConnections.clear()
        for (const id of ssh.connected) liveConnections.add(id)
        refreshGitGutters()
      },
      { immediate: true },
    ),
  )
  registerCompareCommands()
  registerFindCommands()
  // Long caret moves enter the navigation history.
  setTrackingHooks({
    recordJump: (tabId, path, pos) => recordJump({ tabId, path, pos }),
    // A server file's tab waits while its server is not connected.
    isRemoteDown: (tab) => !!tab.doc.remote && !ssh.connected.has(tab.doc.remote.connection),
  })
  stops.push(installKeyDispatch(window))
  setDispatchSuspended(
    () =>
      currentDialog.value !== null ||
      contextMenuState.value !== null ||
      imagePreview.value !== null ||
      localHistoryPath.value !== null ||
      ssh.prompts.length > 0 ||
      connectionDialog.value !== null,
  )
  onCommandError((text) => showToast(text, 'error', { timeout: 8000 }))

  // The program is ending from outside (a signal, the session's logout): what the page holds
  // only in memory (typed text, tabs opened since the last session save) is written first.
  // Subscribed before the start-up's slower steps, so that an end soon after it is heard.
  if (shell().kind === 'desktop' || shell().kind === 'browser') {
    await shell()
      .listen('uvo:end-requested', () => void writeBeforeTheEnd())
      .then((end) => stops.push(() => void end().catch(ignore)), ignore)
  }
  // A later start's paths are heard from the start on (one that came before the window listened
  // was lost) and open once the start-up restored the session.
  openArgs.hold()
  await backend
    .onOpenArgs((args: OpenArgs) => void openArgs.receive(args))
    .then((end) => stops.push(() => void end().catch(ignore)), ignore)
  const work = startupWork()
  await Promise.race([work.catch(ignore), wait(SHOW_AFTER_MS)])
  await showWindow()
  try {
    await work
  } catch (failure) {
    startupToast(failure)
  }
  openArgs.ready()
  // The one line a measuring harness waits for: start-up, the opened paths included, is done.
  console.info('uvo: ready')

  windowSession.scheduleSessionSave(2000)
  void startPackages().catch(ignore)
  void loadProjects().catch(ignore)
  void loadUserThemes().catch(ignore)
  scheduleGitRefresh(1500)
  stops.push(startGitTracking())
  if (!isMainWindow && workspace.folders.length === 0) {
    const project = await windowSession.windowProject().catch(() => null)
    if (project) await openProjectHere(project).catch(startupToast)
  }
  if (isMainWindow) void windowSession.reopenWindows().catch(ignore)
  void learnAppImage()
    .then((info) => offerAssociations(info))
    .catch(ignore)
  startUpdateChecks()
  void announceNewVersion().catch(ignore)
  try {
    stops.push(await startConnections())
  } catch {
    // The window goes on without its connections' events.
  }
  // What sync wrote here is read again: connections, settings and key bindings, themes, batches.
  addSyncAppliedHandler(
    syncReloadHandler({
      reloadConnections: () => loadConnections(),
      reloadSettings: () => settingsStore.loadSettings(),
      reloadKeybindings: () => loadKeybindings(),
      reloadUserThemes: () => loadUserThemes(),
      refreshBatches: () => import('../batch').then((batch) => batch.refreshBatches()),
    }),
  )
  try {
    stops.push(await startSync())
  } catch {
    // The window goes on without the sync status.
  }
  try {
    status.coreVersion = String(await backend.coreVersion())
  } catch {
    status.coreVersion = translate('status.coreUnavailable')
  }
  const memoryTimer = setInterval(async () => {
    status.memory = await (backend.processMemoryMb() as Promise<number>).catch(() => null)
  }, POLL_MS)
  stops.push(() => clearInterval(memoryTimer))
  void Promise.resolve()
    .then(() => backend.treeWatch(localFolders()))
    .catch(ignore)

  const subscribe = async (promise: Promise<() => Promise<void>>) => {
    try {
      const end = await promise
      stops.push(() => void end().catch(ignore))
    } catch {
      // A subscription that failed leaves the window without that event, nothing more.
    }
  }
  await subscribe(
    // The back end has dropped the window's file index already where names changed.
    backend.onTreeChanged((folders: string[]) => {
      if (!Array.isArray(folders)) return
      void refreshTreeFolders(folders)
      scheduleGitRefresh(600)
    }),
  )
  // AI agents: this window answers the MCP server's requests; the main window runs the server.
  try {
    stops.push(await startAgentServices())
  } catch {
    // Like a subscription that failed: the window goes on without it.
  }
  try {
    stops.push(await setUpTray())
  } catch {
    // The window goes on without the tray.
  }
  // In browser mode the back end asks the page that opens a window to open it as a tab.
  if (shell().kind === 'browser') {
    await subscribe(
      shell().listen('uvo:open-tab', ({ payload }) => {
        const url = (payload as { url?: unknown } | null)?.url
        if (typeof url === 'string') shell().openWindowTab(url)
      }),
    )
  }
  if (insideShell()) {
    window.__uvo_close_request = () => {
      void onCloseRequested()
      return true
    }
    stops.push(() => delete window.__uvo_close_request)
  }
  // Files dragged over from another window of the application, and files dropped by other programs.
  for (const listen of [listenForWindowDrags, listenForFileDrops]) {
    try {
      stops.push(await listen())
    } catch {
      // As with the other subscriptions: the window goes on without it.
    }
  }
  const onFocus = () => {
    void checkExternalChanges().catch(ignore)
    scheduleGitRefresh(200)
    refreshGitGutters()
  }
  const onBlur = () => void autoSaveOnFocusLoss().catch(ignore)
  window.addEventListener('focus', onFocus)
  window.addEventListener('blur', onBlur)
  stops.push(() => {
    window.removeEventListener('focus', onFocus)
    window.removeEventListener('blur', onBlur)
  })
  const externalTimer = setInterval(() => {
    if (document.hasFocus()) void checkExternalChanges().catch(ignore)
  }, POLL_MS)
  stops.push(() => clearInterval(externalTimer))
  void checkExternalChanges().catch(ignore)

  const beforeUnload = () => void windowSession.saveSessionNow()
  window.addEventListener('beforeunload', beforeUnload)
  stops.push(() => window.removeEventListener('beforeunload', beforeUnload))
  stops.push(() => openArgs.stop())
  return () => stops.splice(0).forEach((stop) => stop())
}
