// The window's command set, registered once after mount. Commands whose work belongs to a part of
// the program that is not present yet are registered all the same (listed, bound, shown in menus)
// and answer with a failure naming themselves, never pretending to have acted.
import type { Command as EditorCommand, EditorView } from '@codemirror/view'
import { startCompletion } from '@codemirror/autocomplete'
import {
  cursorMatchingBracket,
  deleteLine,
  indentSelection,
  insertBlankLine,
  moveLineDown,
  moveLineUp,
  redo,
  selectAll,
  splitLine,
  toggleBlockComment,
  undo,
} from '@codemirror/commands'
import { foldAll, foldCode, unfoldAll, unfoldCode } from '@codemirror/language'
import { nextDiagnostic, previousDiagnostic } from '@codemirror/lint'
import { findNext, findPrevious } from '@codemirror/search'

import { backend } from '../backend'
import { askText, askUser } from '../dialogs/queue'
import { showToast } from '../dialogs/toasts'
import { errorText, translate } from '../i18n'
import { settings, settingsStore } from '../settings'
import { shell } from '../shell'
import { allThemes, builtinThemes, newThemeFromCurrent } from '../themes'
import { openSettings, settingsContributions, settingsOpen } from '../dialogs/settings/state'
import { aboutOpen } from '../dialogs/about/state'
import { openSyncDialog, syncDialogOpen } from '../sync/store'
import { importFromSublime } from '../dialogs/keybindings/file'
import { keybindingsOpen, openKeybindings } from '../dialogs/keybindings/state'
import {
  addProjectFolder,
  allTabs,
  closeConsult,
  closeProject,
  closeTab,
  consultColumn,
  consultProject,
  currentEditorView,
  currentProject,
  currentTab,
  currentTextTab,
  focusTick,
  largeActions,
  newUntitled,
  openFolderAsk,
  openPath,
  openProjectFile,
  reloadFromDisk,
  reopenAs,
  reopenClosedTab,
  saveProjectAs,
  saveTab,
  setDocumentWrap,
  setLayout,
  stepTab,
  tabPath,
  toggleFocusMode,
  workspace,
  type BottomTool,
  type LeftTool,
  type Tab,
  type TextTab,
} from '../workbench/model'
import { exitApp, localHistoryPath } from '../workbench/session'
import { browserClipboardText, copyToClipboard } from '../workbench/clipboard'
import { focusToolWindow, isPressed, toolWindowHasFocus } from '../workbench/views/tools'
import { editorOperations, escapeEditor, findNumber, numberSelections, parseNumbering, pasteAndIndent } from '../editor'
import { openPalette } from './palette/state'
import { revealInTree } from '../tree'
import { gitBranches, gitCommit, gitFetch, gitFileHistory, gitHistory, gitPull, gitPush } from '../git/commands'
import { currentTerminal, loadTerminals } from '../terminal'
import { persistDialog } from '../terminal/persist'
import { openConnectionDialog } from '../ssh/actions'
import { importOpenssh } from '../ssh/keys/importOpenssh'
import { bulkDialog, keyAssistant, openKeyAssistant } from '../ssh/keys/state'
import { permissionsDialog } from '../tree/permissions'
import { analysisStartPath, analyzePath, openAnalysisPanel } from '../analysis'
import { evaluateContext, overlayState, terminalFilter } from './context'
import { showDiagnostics } from './diagnostics'
import { exportLineRange } from './exportRange'
import { setBindingFilter, setContextEvaluator, suspendWhile } from './keymap'
import { batchDialogRequest } from '../batch/state'
import { stepHistory } from './navigation'
import { findUsages, gotoDefinition, parameterInfo, quickDocumentation, renameSymbol, restartLanguageSupport } from '../lsp'
import { packagesOpen } from '../packages/state'
import { renameState, startPhpRename } from '../rename'
import { placesPopup } from './menus/places'
import { notAvailable, registerCommands, type Command } from './registry'
import { flushZoom, zoomArea } from './zoom'
import { toggleAgentPanel } from '../agent/state'
import { associationsDialogOpen, openAssociationsDialog, runsAsAppImage } from '../associations'
import { checkForUpdates, openWhatsNew, whatsNewVersion } from '../updates'
import { appVersion } from '../updates/state'

const userAgent = typeof navigator === 'undefined' ? '' : navigator.userAgent
const platform = typeof navigator === 'undefined' ? '' : navigator.platform || userAgent

// Phones and tablets leave out what needs a desktop.
export function isHandheld(agent: string = userAgent): boolean {
  return /Android|iPad|iPhone|iPod/.test(agent)
}
export const DESKTOP_ONLY: readonly string[] = [
  'app.associations', 'app.integrateSystem', 'app.exit', 'window.new', 'help.checkUpdates',
  'terminal.newWithProfile', 'terminal.openHere', 'terminal.openInFileFolder',
]

const inShell = () => shell().kind === 'desktop'

// ---------------------------------------------------------------------------------------------
// Building blocks

type Extra = Partial<Omit<Command, 'id' | 'run'>> & { titleKey?: string; titleValues?: Record<string, unknown> }

function make(id: string, category: string | null, run: Command['run'], extra: Extra = {}): Command {
  const { titleKey, titleValues, ...rest } = extra
  const key = titleKey ?? 'cmd.' + id
  return {
    id,
    title: () => translate(key, titleValues),
    ...(category ? { category: () => translate(category) } : {}),
    run,
    ...rest,
  }
}

// A command whose work belongs to a part of the program that is not present yet.
function later(id: string, category: string | null, extra: Extra = {}): Command {
  return make(
    id,
    category,
    () => {
      throw notAvailable(id)
    },
    extra,
  )
}

// The active editor view: the active text tab's while it shows that tab's document, or the
// focused side of a text comparison.
function activeView(): EditorView | undefined {
  return currentEditorView()
}

function largeFor(id: string) {
  const tab = currentTab()
  if (tab?.kind !== 'large') return undefined
  const actions = largeActions.get(tab.id)
  return actions && actions.supports(id) ? actions : undefined
}

// Edit family: the editor operation on the active editor, else the large-file view when it
// supports the id. `op` null: the operation itself is not present yet.
function edit(id: string, op: EditorCommand | null, extra: Extra = {}): Command {
  return make(
    id,
    'menu.edit',
    (arg) => {
      const view = activeView()
      if (view) {
        if (!op) throw notAvailable(id)
        op(view)
        return
      }
      return largeFor(id)?.act(id, arg)
    },
    { enabled: () => activeView() !== undefined || largeFor(id) !== undefined, ...extra },
  )
}

// Code family: only with a live editor view.
function code(id: string, op: EditorCommand | null, extra: Extra = {}): Command {
  return make(
    id,
    'menu.rudi',
    () => {
      const view = activeView()
      if (!view) return
      if (!op) throw notAvailable(id)
      op(view)
    },
    { enabled: () => activeView() !== undefined, ...extra },
  )
}

const hasView = () => activeView() !== undefined
const textTab = (): TextTab | undefined => currentTextTab()
const activePath = (): string | undefined => {
  const tab = currentTab()
  return tab ? tabPath(tab) : undefined
}

export { escapeEditor }

// ---------------------------------------------------------------------------------------------
// Small actions of the commands

// The editor module's operation of an id.
function op(id: string): EditorCommand {
  const found = editorOperations[id]
  if (!found) throw new Error(`no editor operation ${id}`)
  return found
}

async function numberSelectionsAsk(): Promise<void> {
  const view = activeView()
  if (!view) return
  const first = view.state.selection.ranges[0]
  const initial = String(findNumber(view.state.sliceDoc(first.from, first.to))?.value ?? 1)
  const answer = await askText(translate('number.title'), translate('number.message'), initial, translate('number.ok'), translate('dialog.cancel'))
  if (answer === undefined) return
  const parsed = parseNumbering(answer)
  if (!parsed) {
    showToast(translate('number.invalid'), 'error', { timeout: 8000 })
    return
  }
  numberSelections(view, parsed.start, parsed.step)
  view.focus()
}

async function openFiles(): Promise<void> {
  const chosen = await shell().openDialog({ multiple: true, directory: false, title: translate('dialog.openFile') })
  const paths = Array.isArray(chosen) ? chosen : typeof chosen === 'string' ? [chosen] : []
  for (const path of paths) if (typeof path === 'string') await openPath(path)
}

async function pickFolder(title: string): Promise<string | null> {
  const chosen = await shell().openDialog({ multiple: false, directory: true, title })
  return typeof chosen === 'string' && chosen !== '' ? chosen : null
}

function isUntitled(tab: Tab): boolean {
  return tab.kind === 'text' && tab.doc.path === null && tab.doc.remote === null
}

async function saveAll(): Promise<void> {
  for (const tab of allTabs()) {
    if (tab.dirty && !isUntitled(tab)) await saveTab(tab, false)
  }
}

async function confirmReload(tab: TextTab): Promise<boolean> {
  if (!tab.dirty) return true
  const answer = await askUser(
    translate('dialog.reload.title', { name: tab.title }),
    translate('dialog.reload.message'),
    [
      { id: 'cancel', label: translate('dialog.cancel'), focus: true },
      { id: 'reload', label: translate('dialog.reload.reload'), primary: true },
    ],
    'cancel',
  )
  return answer === 'reload'
}

async function reloadActive(): Promise<void> {
  const tab = textTab()
  if (!tab?.doc.path || !(await confirmReload(tab))) return
  await reloadFromDisk(tab)
}

async function copyPath(): Promise<void> {
  const path = activePath()
  if (!path) return
  if (await copyToClipboard(path)) showToast(translate('notice.pathCopied'))
}

// In a browser tab the page asks the browser, which may refuse (no key or click started it, or
// the page is framed); the user is told, since nothing else would show.
async function setFullScreen(on: boolean): Promise<void> {
  if (inShell()) {
    await shell().window('set_fullscreen', { value: on })
    return
  }
  try {
    if (on && !document.fullscreenElement) await document.documentElement.requestFullscreen()
    else if (!on && document.fullscreenElement) await document.exitFullscreen()
  } catch {
    showToast(translate('notice.fullScreenRefused'), 'info')
  }
}

async function isFullScreen(): Promise<boolean> {
  if (!inShell()) return !!document.fullscreenElement
  return (await shell().window('is_fullscreen')) === true
}

// In a browser tab the clipboard is the browser's; when it will not let the page read it, the
// user is told how to paste instead of nothing happening.
async function pasteAndIndentFromClipboard(view: EditorView): Promise<void> {
  if (!inShell()) {
    // Only the browser's text: the program's own copies go there too, and the back end's
    // clipboard may be another machine's.
    const text = await browserClipboardText()
    if (text === null) showToast(translate('notice.clipboardRefused'), 'info', { timeout: 8000 })
    if (!text) {
      view.focus()
      return
    }
    await pasteAndIndent(view, async () => text)
    return
  }
  await pasteAndIndent(view, () => backend.clipboardText())
}

let bottomPutFullScreen = false

async function bottomFullScreen(): Promise<void> {
  if (workspace.bottomMaximized && bottomPutFullScreen) {
    workspace.bottomMaximized = false
    bottomPutFullScreen = false
    await setFullScreen(false)
    return
  }
  workspace.bottomMaximized = true
  if (inShell() && !(await isFullScreen())) {
    await setFullScreen(true)
    bottomPutFullScreen = true
  }
}

const LEFT_TOOLS: readonly LeftTool[] = ['project', 'structure', 'projects', 'connections', 'batches']

// A tool's command shows the tool and gives it the keys, gives them to it when it is shown but
// does not have them, and hides it when it has them (the editor takes them back). Chosen with the
// pointer (a strip button, a checked menu entry) it only shows or hides the tool.
export function toggleTool(tool: LeftTool | BottomTool, arg?: unknown): void {
  workspace.focusMode = false
  const left = (LEFT_TOOLS as readonly string[]).includes(tool)
  const side = left ? 'left' : 'bottom'
  const shown = left ? workspace.leftTool === tool : workspace.bottomTool === tool
  if (isPressed(arg)) {
    if (left) workspace.leftTool = shown ? null : (tool as LeftTool)
    else workspace.bottomTool = shown ? null : (tool as BottomTool)
    return
  }
  if (shown && toolWindowHasFocus(side)) {
    if (left) workspace.leftTool = null
    else workspace.bottomTool = null
    focusEditor()
    return
  }
  if (left) workspace.leftTool = tool as LeftTool
  else workspace.bottomTool = tool as BottomTool
  focusToolWindow(side)
}

// Shows the terminal panel (with a terminal), focuses it, or hides it when it has the focus.
async function toolTerminal(): Promise<void> {
  ;(await loadTerminals()).toggleTerminalPanel()
}

function focusEditor(): void {
  const view = activeView()
  if (view) {
    view.focus()
    return
  }
  if (currentTab()?.kind === 'text') {
    focusTick.value += 1
    return
  }
  const large = document.querySelector<HTMLElement>('.group--active .large-view, .group--active .large')
  large?.focus()
}

function hideToolWindow(): void {
  const inLeft = document.activeElement?.closest('.tool-window--left') != null
  if (inLeft) workspace.leftTool = null
  else workspace.bottomTool = null
  focusEditor()
}

function toggleWordWrap(): void {
  const large = largeFor('view.toggleWordWrap')
  if (large) {
    large.act('view.toggleWordWrap')
    return
  }
  const tab = textTab()
  if (tab) {
    const current = tab.doc.wrap ?? settingsStore.settingsFor(tab.doc.language).word_wrap === true
    setDocumentWrap(tab, !current)
    return
  }
  void settingsStore.setSetting('word_wrap', settings.word_wrap !== true)
}

// The key of a new window: "n-" and the time in base 36.
export async function openNewWindow(now: number = Date.now()): Promise<void> {
  const key = 'n-' + now.toString(36)
  let list: unknown[] = []
  try {
    const read = await backend.windowsRead()
    if (Array.isArray(read)) list = read
  } catch {
    list = []
  }
  await backend.windowsWrite([...list, { key, project: '', title: 'Uvo Rudi' }])
  await backend.windowOpen(key, 'Uvo Rudi')
}

// Shown on Linux once the back end has said this program runs as an AppImage; runnable by its id
// all the same.
function appImageOnly(command: Command, linux: boolean): Command {
  Object.defineProperty(command, 'hidden', { get: () => !linux || !runsAsAppImage.value, enumerable: true })
  return command
}

async function integrateSystem(): Promise<void> {
  try {
    const applied = await backend.associationsApply({
      groups: settings.associations_groups,
      extra: settings.associations_extra,
      exclude: settings.associations_exclude,
      contextMenu: settings.associations_context_menu,
    })
    const n = Array.isArray(applied) ? applied.length : 0
    showToast(translate('app.integrated', { n }))
  } catch (e) {
    showToast(errorText(e), 'error', { timeout: 8000 })
  }
}

function layoutArgument(arg: unknown): string {
  return typeof arg === 'string' ? arg : '1'
}

// ---------------------------------------------------------------------------------------------
// The set

function fileCommands(): Command[] {
  const F = 'menu.file'
  return [
    make('file.new', F, () => void newUntitled()),
    make('file.open', F, openFiles),
    make('file.openFolder', F, async () => {
      const folder = await pickFolder(translate('dialog.openFolder'))
      if (folder) await openFolderAsk(folder)
    }),
    make('project.addFolder', F, async () => {
      const folder = await pickFolder(translate('cmd.project.addFolder'))
      if (folder) await addProjectFolder(folder)
    }),
    make('file.save', F, () => {
      const tab = currentTab()
      return tab ? saveTab(tab, false) : undefined
    }, { enabled: () => currentTab() !== undefined }),
    make('file.saveAs', F, () => {
      const tab = textTab()
      if (tab) return saveTab(tab, true)
      // A large tab saves its selection to another file.
      const large = currentTab()
      return large?.kind === 'large' ? largeActions.get(large.id)?.saveRange?.() : undefined
    }, { enabled: () => textTab() !== undefined || currentTab()?.kind === 'large' }),
    make('file.saveAll', F, saveAll),
    make('file.reloadFromDisk', F, reloadActive, { titleKey: 'cmd.file.reload', enabled: () => !!textTab()?.doc.path }),
    make('file.copyPath', F, copyPath, { enabled: () => activePath() !== undefined }),
    make('tabs.close', F, () => {
      const tab = currentTab()
      return tab ? closeTab(tab.id) : undefined
    }, { enabled: () => currentTab() !== undefined }),
    make('file.reopenLarge', F, () => {
      const tab = textTab()
      return tab ? reopenAs(tab, 'large') : undefined
    }, { enabled: () => !!textTab()?.doc.path }),
    make('file.reopenNormal', F, () => {
      const tab = currentTab()
      return tab?.kind === 'large' ? reopenAs(tab, 'normal') : undefined
    }, { enabled: () => currentTab()?.kind === 'large' }),
    make('tabs.reopenClosed', F, () => reopenClosedTab(), { titleKey: 'cmd.tabs.reopen' }),
  ]
}

function windowTabCommands(): Command[] {
  const W = 'menu.window'
  return [
    make('tabs.next', W, () => stepTab(1)),
    make('tabs.previous', W, () => stepTab(-1)),
    later('tabs.switcher', W),
    later('tabs.switcherBack', W, { hidden: true, titleKey: 'cmd.tabs.switcher' }),
    later('tabs.list', W),
  ]
}

function appCommands(): Command[] {
  const F = 'menu.file'
  return [
    make('app.settings', F, () => openSettings()),
    make('app.keybindings', F, openKeybindings),
    make('app.settingsFile', F, () => openPath(settingsStore.settingsPath.value), {
      enabled: () => settingsStore.settingsPath.value !== '',
    }),
    make('app.associations', F, openAssociationsDialog),
    make('app.exit', F, () => (inShell() ? exitApp() : undefined)),
  ]
}

function editCommands(): Command[] {
  return [
    edit('editor.undo', undo),
    edit('editor.redo', redo),
    edit('editor.duplicate', op('editor.duplicate')),
    edit('editor.deleteLine', deleteLine),
    edit('editor.commentLine', op('editor.commentLine')),
    edit('editor.commentBlock', toggleBlockComment),
    edit('editor.moveLineUp', moveLineUp),
    edit('editor.moveLineDown', moveLineDown),
    edit('editor.joinLines', op('editor.joinLines')),
    edit('editor.splitLine', splitLine),
    edit('editor.startNewLine', insertBlankLine),
    edit('editor.startNewLineBefore', op('editor.startNewLineBefore')),
    edit('editor.extendSelection', op('editor.extendSelection')),
    edit('editor.shrinkSelection', op('editor.shrinkSelection')),
    edit('editor.addNextOccurrence', op('editor.addNextOccurrence')),
    edit('editor.unselectOccurrence', op('editor.unselectOccurrence')),
    edit('editor.selectAllOccurrences', op('editor.selectAllOccurrences')),
    edit('editor.splitSelectionIntoLines', op('editor.splitSelectionIntoLines')),
    edit('editor.cloneCaretAbove', op('editor.cloneCaretAbove')),
    edit('editor.cloneCaretBelow', op('editor.cloneCaretBelow')),
    edit('editor.escape', op('editor.escape')),
    edit('editor.toggleCase', op('editor.toggleCase')),
    edit('editor.autoIndent', indentSelection),
    edit('editor.format', op('editor.format')),
    edit('editor.matchingBrace', cursorMatchingBracket),
    edit('editor.fold', foldCode),
    edit('editor.unfold', unfoldCode),
    edit('editor.foldAll', foldAll),
    edit('editor.unfoldAll', unfoldAll),
    edit('editor.complete', startCompletion),
    edit('editor.selectAll', selectAll),
    edit('find.open', op('find.open')),
    edit('find.openReplace', op('find.openReplace'), { titleKey: 'cmd.find.replace' }),
    edit('find.next', findNext),
    edit('find.previous', findPrevious),
    edit('find.wordAtCaret', op('find.wordAtCaret')),
  ]
}

function findCommands(): Command[] {
  const N = 'menu.find'
  return [later('find.inFiles', N), later('find.replaceInFiles', N), later('find.nextResult', N), later('find.previousResult', N)]
}

function navigateCommands(): Command[] {
  const G = 'menu.navigate'
  return [
    later('navigate.searchEverywhere', G),
    later('navigate.gotoFile', G),
    later('navigate.findAction', G),
    later('navigate.recentFiles', G),
    later('navigate.recentLocations', G),
    edit('navigate.gotoLine', null),
    edit('navigate.fileStructure', null),
    later('navigate.gotoClass', G),
    later('navigate.gotoSymbol', G),
  ]
}

function codeCommands(): Command[] {
  const language = () => currentTextTab()?.doc.language
  return [
    code('rudi.gotoDefinition', (view) => {
      void gotoDefinition(view)
      return true
    }),
    code('rudi.quickDoc', (view) => {
      void quickDocumentation(view)
      return true
    }),
    code('rudi.parameterInfo', (view) => {
      void parameterInfo(view)
      return true
    }),
    code('rudi.findUsages', (view) => {
      void findUsages(view)
      return true
    }),
    code('rudi.rename', (view) => {
      void renameSymbol(view)
      return true
    }),
    make('rudi.renamePhp', 'menu.rudi', () => void startPhpRename(), {
      enabled: () => hasView() && (language() === 'php' || language() === 'blade'),
    }),
    code('rudi.nextProblem', nextDiagnostic),
    code('rudi.previousProblem', previousDiagnostic),
  ]
}

function editorExtraCommands(): Command[] {
  const levels = Array.from({ length: 9 }, (_, i) =>
    code(`editor.foldLevel${i + 1}`, op(`editor.foldLevel${i + 1}`), {
      titleKey: 'cmd.editor.foldLevel',
      titleValues: { n: i + 1 },
    }),
  )
  return [
    ...levels,
    edit('editor.softUndo', op('editor.softUndo')),
    edit('editor.softRedo', op('editor.softRedo')),
    edit('editor.toggleBookmark', op('editor.toggleBookmark')),
    edit('editor.nextBookmark', op('editor.nextBookmark')),
    edit('editor.previousBookmark', op('editor.previousBookmark')),
    edit('editor.clearBookmarks', op('editor.clearBookmarks')),
    make('navigate.bookmarks', 'menu.navigate', () => void openPalette('bookmarks')),
    make('editor.pasteFromHistory', 'menu.edit', () => void openPalette('paste'), { enabled: hasView }),
    edit('editor.pasteAndIndent', (view) => {
      void pasteAndIndentFromClipboard(view)
      return true
    }),
    edit('editor.closeTag', op('editor.closeTag')),
    edit('editor.numberSelections', op('editor.numberSelections')),
    make('editor.numberSelectionsAsk', 'menu.edit', numberSelectionsAsk, { enabled: hasView }),
  ]
}

function viewAndProjectCommands(): Command[] {
  const V = 'menu.view'
  const F = 'menu.file'
  return [
    make('view.fullScreen', V, async () => setFullScreen(!(await isFullScreen()))),
    make('view.distractionFree', V, async () => {
      workspace.distractionFree = !workspace.distractionFree
      await setFullScreen(workspace.distractionFree)
    }),
    make('view.maximizeBottom', V, () => {
      workspace.bottomMaximized = !workspace.bottomMaximized
    }, { enabled: () => workspace.bottomTool !== null }),
    make('view.bottomFullScreen', V, bottomFullScreen, { enabled: () => workspace.bottomTool !== null }),
    make('view.toggleMinimap', V, () => settingsStore.setSetting('minimap', settings.minimap !== true), {
      titleKey: 'cmd.view.minimap',
    }),
    make('project.selectOpenedFile', 'menu.navigate', () => {
      const path = textTab()?.doc.path
      return path ? revealInTree(path, true) : undefined
    }, { enabled: () => !!textTab()?.doc.path }),
    make('project.open', F, openProjectFile),
    make('project.saveAs', F, saveProjectAs, { enabled: () => workspace.folders.length > 0 }),
    later('project.switch', F),
    make('project.close', F, closeProject, {
      enabled: () => currentProject.value !== null || workspace.folders.length > 0,
    }),
    make('window.new', 'menu.window', () => openNewWindow()),
    make('file.localHistory', F, () => {
      const path = textTab()?.doc.path
      if (path) localHistoryPath.value = path
    }, { enabled: () => !!textTab()?.doc.path }),
    make('find.replaceAll', 'menu.find', () => largeFor('find.replaceAll')?.act('find.replaceAll'), {
      enabled: () => largeFor('find.replaceAll') !== undefined,
    }),
    appImageOnly(make('app.integrateSystem', F, integrateSystem), platform.toLowerCase().includes('linux')),
    make('theme.newFromCurrent', V, () => newThemeFromCurrent((path) => openPath(path))),
    make('app.importSublime', F, importFromSublime),
    make('rudi.restartServers', 'menu.rudi', () => restartLanguageSupport()),
    make('app.packages', F, openPackages),
    make('app.sync', F, openSyncDialog),
  ]
}

function compareCommands(): Command[] {
  const C = 'menu.compare'
  const comparing = () => evaluateContext('comparing')
  const loadedText = () => !!textTab()?.doc.loaded
  return [
    later('compare.files', C),
    later('compare.withFile', C, { enabled: () => textTab() !== undefined || currentTab()?.kind === 'large' }),
    later('compare.withSaved', C, { enabled: loadedText }),
    later('compare.withClipboard', C, { enabled: loadedText }),
    later('compare.withHead', C, { enabled: () => !!(textTab()?.doc.path || textTab()?.doc.remote) }),
    later('compare.folders', C),
    later('compare.syncGroups', C, {
      title: () => translate(overlayState.groupsSynced() ? 'cmd.compare.unsyncGroups' : 'cmd.compare.syncGroups'),
    }),
    later('compare.next', C, { enabled: comparing }),
    later('compare.previous', C, { enabled: comparing }),
    later('compare.copyToRight', C, { enabled: comparing }),
    later('compare.copyToLeft', C, { enabled: comparing }),
  ]
}

function toolCommands(): Command[] {
  const V = 'menu.view'
  const tool = (id: string, name: LeftTool, titleKey: string) => make(id, V, (arg) => toggleTool(name, arg), { titleKey })
  return [
    make('file.exportRange', 'menu.file', () => {
      const large = largeFor('file.exportRange')
      if (large) return large.act('file.exportRange')
      const tab = textTab()
      const state = activeView()?.state ?? tab?.doc.state
      return tab && state ? exportLineRange(tab, state) : undefined
    }, { enabled: () => !!textTab()?.doc.loaded || largeFor('file.exportRange') !== undefined }),
    make('navigate.back', 'menu.navigate', () => stepHistory(-1)),
    make('navigate.forward', 'menu.navigate', () => stepHistory(1)),
    make('view.toggleFocusMode', V, toggleFocusMode, { titleKey: 'cmd.view.focusMode' }),
    tool('view.toolProject', 'project', 'cmd.view.project'),
    tool('view.toolStructure', 'structure', 'cmd.view.structure'),
    tool('view.toolProjects', 'projects', 'cmd.view.projects'),
    tool('view.toolConnections', 'connections', 'cmd.view.connections'),
    tool('view.toolBatches', 'batches', 'cmd.view.batches'),
    make('view.toggleAgentPanel', V, toggleAgentPanel, { titleKey: 'cmd.view.agentPanel' }),
  ]
}

// The key assistant opened for one connection ({connection}) or a list ({connections}).
function assistantIds(args: unknown): string[] | null {
  const a = (args ?? {}) as { connection?: unknown; connections?: unknown }
  if (typeof a.connection === 'string') return [a.connection]
  if (Array.isArray(a.connections)) return a.connections.filter((id): id is string => typeof id === 'string')
  return null
}

function connectionCommands(): Command[] {
  const S = 'cmd.view.connections'
  return [
    make('ssh.newConnection', S, () => openConnectionDialog(), { titleKey: 'ssh.panel.new' }),
    make('ssh.importOpenssh', S, () => importOpenssh(), { titleKey: 'ssh.panel.import' }),
    make('ssh.keyAssistant', S, (args) => openKeyAssistant(assistantIds(args)), { titleKey: 'ssh.keys.open' }),
    make('ssh.bulk', S, () => void (bulkDialog.value = true), { titleKey: 'ssh.bulk.open' }),
    make('terminal.openRemote', S, (arg) => {
      const { connection, path } = (arg ?? {}) as { connection?: unknown; path?: unknown }
      if (typeof connection === 'string')
        return loadTerminals().then((m) => m.openRemoteTerminal(connection, typeof path === 'string' ? path : undefined))
    }, { titleKey: 'ssh.panel.terminal', hidden: true, startsPrograms: true }),
    make('project.consult', 'menu.file', async () => {
      // A project is a folder or a project file.
      const chosen = await backend.pickFolder(translate('cmd.project.consult'), { projects: true })
      if (typeof chosen === 'string' && chosen) await consultProject(chosen)
    }),
    make('project.closeConsult', 'menu.file', closeConsult, { titleKey: 'consult.close', enabled: () => consultColumn.value !== null }),
  ]
}

function terminalCommands(): Command[] {
  const T = 'cmd.view.terminal'
  const t = (id: string, titleKey: string, run: Command['run'], extra: Extra = {}) => make(id, T, run, { titleKey, ...extra })
  const run = (fn: (m: Awaited<ReturnType<typeof loadTerminals>>) => unknown) => loadTerminals().then(fn)
  const has = { enabled: () => currentTerminal.value !== null }
  const pathArg = (arg: unknown) => {
    const { path, isFolder } = (arg ?? {}) as { path?: unknown; isFolder?: unknown }
    return typeof path === 'string' ? { path, isFolder: isFolder !== false } : null
  }
  return [
    make('view.toolTerminal', 'menu.view', toolTerminal, { titleKey: 'cmd.view.terminal' }),
    t('terminal.new', 'term.new', () => run((m) => m.openTerminal()), { startsPrograms: true }),
    t('terminal.newWithProfile', 'term.newWith', () => run((m) => m.showProfileMenu()), { startsPrograms: true }),
    t('terminal.openHere', 'tree.openTerminal', (arg) => {
      const target = pathArg(arg)
      return run((m) => (target ? m.openTerminalAt(target.path, target.isFolder) : m.openTerminal()))
    }, { hidden: true, startsPrograms: true }),
    t('terminal.openInFileFolder', 'term.openInFileFolder', () => {
      const path = activePath()
      if (path) return run((m) => m.openTerminalAt(path, false))
    }, { enabled: () => activePath() !== undefined, startsPrograms: true }),
    t('terminal.close', 'term.close', () => run((m) => m.closeTerminal()), has),
    t('terminal.rename', 'term.rename', () => run((m) => m.renameTerminal()), has),
    t('terminal.restart', 'term.restart', () => run((m) => m.restartTerminal()), { ...has, startsPrograms: true }),
    t('terminal.clear', 'term.clear', () => run((m) => m.clearTerminal()), has),
    t('terminal.batch', 'term.batch.menu', () => void import('../batch/store').then((m) => m.openBatchDialog()), {
      enabled: () => currentTerminal.value?.status === 'running', startsPrograms: true,
    }),
    t('terminal.find', 'term.find', () => run((m) => m.openTerminalFind()), has),
    t('terminal.copy', 'term.copy', () => run((m) => m.copyTerminalSelection()), has),
    t('terminal.paste', 'term.paste', () => run((m) => m.pasteIntoTerminal()), has),
    t('terminal.selectAll', 'term.selectAll', () => run((m) => m.selectAllTerminal()), has),
    t('terminal.next', 'term.next', () => run((m) => m.stepTerminal(1)), has),
    t('terminal.previous', 'term.previous', () => run((m) => m.stepTerminal(-1)), has),
    t('terminal.split', 'term.split', () => run((m) => m.splitTerminal())),
    t('terminal.unsplit', 'term.unsplit', () => run((m) => m.unsplitTerminal()), has),
    t('terminal.focusNextPane', 'term.focusNextPane', () => run((m) => m.stepTerminalPane(1)), has),
    t('terminal.focusPreviousPane', 'term.focusPreviousPane', () => run((m) => m.stepTerminalPane(-1)), has),
    t('terminal.previousCommand', 'term.previousCommand', () => run((m) => m.stepTerminalCommand(-1)), has),
    t('terminal.nextCommand', 'term.nextCommand', () => run((m) => m.stepTerminalCommand(1)), has),
    t('terminal.copyLastOutput', 'term.copyLastOutput', () => run((m) => m.copyLastOutput()), has),
  ]
}

// The argument's path, else the active tab's file, else the first project folder.
function analyzeHere(arg?: unknown): Promise<void> | void {
  const given = arg && typeof arg === 'object' ? (arg as { path?: unknown }).path : undefined
  const path = analysisStartPath(given)
  if (!path) return openAnalysisPanel()
  return analyzePath(path)
}

function gitAndRestCommands(): Command[] {
  const V = 'menu.view'
  const G = 'menu.git'
  const H = 'menu.help'
  const tool = (id: string, name: BottomTool, titleKey: string) =>
    make(id, V, (arg) => toggleTool(name, arg), { titleKey })
  return [
    tool('view.toolProblems', 'problems', 'cmd.view.problems'),
    tool('view.toolGit', 'git', 'cmd.view.git'),
    make('git.commit', G, gitCommit),
    make('git.push', G, gitPush, { startsPrograms: true }),
    make('git.pull', G, gitPull, { startsPrograms: true }),
    make('git.fetch', G, gitFetch, { startsPrograms: true }),
    make('git.branches', G, gitBranches),
    make('git.history', G, gitHistory),
    make('git.fileHistory', G, (arg) => gitFileHistory(arg, activePath()), { enabled: () => activePath() !== undefined }),
    tool('view.toolFind', 'find', 'cmd.view.find'),
    tool('view.toolAnalysis', 'analysis', 'cmd.view.analysis'),
    make('analysis.analyzeHere', 'cmd.view.analysis', analyzeHere, { titleKey: 'an.menu', startsPrograms: true }),
    make('view.hideToolWindow', V, hideToolWindow, { titleKey: 'cmd.view.hideTool' }),
    make('view.focusEditor', V, focusEditor, { hidden: true }),
    make('view.zoomIn', V, () => zoomArea('editor', 1)),
    make('view.zoomOut', V, () => zoomArea('editor', -1)),
    make('view.zoomReset', V, () => zoomArea('editor')),
    make('view.toggleWordWrap', V, toggleWordWrap, { titleKey: 'cmd.view.wordWrap' }),
    make('view.layout', V, (arg) => void setLayout(layoutArgument(arg)), {
      title: () => translate('cmd.view.layout', { name: translate('menu.layout.' + workspace.layout) }),
    }),
    make('help.about', H, () => (aboutOpen.value = true)),
    make('help.whatsNew', H, async () => openWhatsNew(await appVersion().catch(() => ''))),
    make('help.diagnostics', H, showDiagnostics),
    make('help.checkUpdates', H, () => checkForUpdates(true)),
    ...builtinThemes.map((theme) =>
      make(`view.theme.${theme.name}`, V, () => settingsStore.setSetting('theme', theme.name), {
        titleKey: 'cmd.view.theme',
        titleValues: { name: theme.name },
      }),
    ),
  ]
}

export function allCommands(agent: string = userAgent): Command[] {
  const list = [
    ...fileCommands(),
    ...windowTabCommands(),
    ...appCommands(),
    ...editCommands(),
    ...findCommands(),
    ...navigateCommands(),
    ...codeCommands(),
    ...editorExtraCommands(),
    ...viewAndProjectCommands(),
    ...compareCommands(),
    ...toolCommands(),
    ...connectionCommands(),
    ...terminalCommands(),
    ...gitAndRestCommands(),
  ]
  return isHandheld(agent) ? list.filter((c) => !DESKTOP_ONLY.includes(c.id)) : list
}

// Called once by the application component after mount, before the key listeners start.
export function registerAllCommands(): void {
  registerCommands(allCommands())
  setContextEvaluator(evaluateContext)
  setBindingFilter(terminalFilter)
  suspendWhile(() => settingsOpen.value)
  suspendWhile(() => batchDialogRequest.value !== null)
  suspendWhile(() => keybindingsOpen.value || aboutOpen.value || syncDialogOpen.value)
  settingsContributions.flushZoom = flushZoom
  settingsContributions.openFile = (path) => void openPath(path)
  settingsContributions.themeNames = () => allThemes.value.map((theme) => theme.name)
  suspendWhile(() => packagesOpen.value)
  suspendWhile(() => associationsDialogOpen.value)
  settingsContributions.openAssociations = openAssociationsDialog
  suspendWhile(() => whatsNewVersion.value !== null)
  settingsContributions.checkForUpdates = () => void checkForUpdates(true)
  // The places list takes the arrows, Enter and Escape while it is shown.
  suspendWhile(() => placesPopup.value !== null)
  suspendWhile(() => permissionsDialog.value !== null)
  // The second tier of dialogs and the rename dialog take their own keys too.
  suspendWhile(() => keyAssistant.value !== null || bulkDialog.value || persistDialog.value !== null || renameState.open)
  settingsContributions.openPackages = openPackages
  settingsContributions.openSync = openSyncDialog
}

function openPackages(): void {
  packagesOpen.value = true
}
