// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { EditorSelection, EditorState } from '@codemirror/state'
import { EditorView } from '@codemirror/view'
import { markRaw } from 'vue'

const calls = vi.hoisted(() => {
  const fns: Record<string, ReturnType<typeof vi.fn>> = {}
  return {
    fns,
    backend: new Proxy({} as Record<string, unknown>, {
      get: (_, name: string) => (fns[name] ??= vi.fn(() => Promise.resolve(null))),
    }),
  }
})
vi.mock('../backend', () => ({ backend: calls.backend }))

import { settingsOpen } from '../dialogs/settings/state'
import { answerDialog, currentDialog } from '../dialogs/queue'
import { toasts } from '../dialogs/toasts'
import { dictionaries } from '../i18n/dictionaries'
import { settings, settingsStore } from '../settings'
import { currentGroup, currentTextTab, groupViews, newUntitled, pendingReveal, workspace } from '../workbench/model'
import { allCommands, escapeEditor, openNewWindow, registerAllCommands } from './allCommands'
import { parseLineRange, rangeFileName, rangeText } from './exportRange'
import { clearHistory, historyIndex, recentLocations, recordJump, quietJumps } from './navigation'
import { installKeyDispatch } from './keymap'
import { canRunCommand, getCommand, listCommands, onCommandError, runCommand } from './registry'
import { flushZoom, zoomArea } from './zoom'

// The registration order the palette shows for an empty query.
const ORDER = `file.new file.open file.openFolder project.addFolder file.save file.saveAs file.saveAll
file.reloadFromDisk file.copyPath tabs.close file.reopenLarge file.reopenNormal tabs.reopenClosed tabs.next
tabs.previous tabs.switcher tabs.switcherBack tabs.list app.settings app.keybindings app.settingsFile
app.associations app.exit editor.undo editor.redo editor.duplicate editor.deleteLine editor.commentLine
editor.commentBlock editor.moveLineUp editor.moveLineDown editor.joinLines editor.splitLine editor.startNewLine
editor.startNewLineBefore editor.extendSelection editor.shrinkSelection editor.addNextOccurrence
editor.unselectOccurrence editor.selectAllOccurrences editor.splitSelectionIntoLines editor.cloneCaretAbove
editor.cloneCaretBelow editor.escape editor.toggleCase editor.autoIndent editor.format editor.matchingBrace
editor.fold editor.unfold editor.foldAll editor.unfoldAll editor.complete editor.selectAll find.open
find.openReplace find.next find.previous find.wordAtCaret find.inFiles find.replaceInFiles find.nextResult
find.previousResult navigate.searchEverywhere navigate.gotoFile navigate.findAction navigate.recentFiles
navigate.recentLocations navigate.gotoLine navigate.fileStructure navigate.gotoClass navigate.gotoSymbol
rudi.gotoDefinition rudi.quickDoc rudi.parameterInfo rudi.findUsages rudi.rename rudi.renamePhp
rudi.nextProblem rudi.previousProblem editor.foldLevel1 editor.foldLevel2 editor.foldLevel3 editor.foldLevel4
editor.foldLevel5 editor.foldLevel6 editor.foldLevel7 editor.foldLevel8 editor.foldLevel9 editor.softUndo
editor.softRedo editor.toggleBookmark editor.nextBookmark editor.previousBookmark editor.clearBookmarks
navigate.bookmarks editor.pasteFromHistory editor.pasteAndIndent editor.closeTag editor.numberSelections
editor.numberSelectionsAsk view.fullScreen view.distractionFree view.maximizeBottom view.bottomFullScreen
view.toggleMinimap project.selectOpenedFile project.open project.saveAs project.switch project.close window.new
file.localHistory find.replaceAll app.integrateSystem theme.newFromCurrent app.importSublime
rudi.restartServers app.packages app.sync compare.files compare.withFile compare.withSaved
compare.withClipboard compare.withHead compare.folders compare.syncGroups compare.next compare.previous
compare.copyToRight compare.copyToLeft file.exportRange navigate.back navigate.forward view.toggleFocusMode
view.toolProject view.toolStructure view.toolProjects view.toolConnections view.toolBatches view.toggleAgentPanel
ssh.newConnection ssh.importOpenssh ssh.keyAssistant ssh.bulk terminal.openRemote project.consult
project.closeConsult view.toolTerminal terminal.new terminal.newWithProfile terminal.openHere
terminal.openInFileFolder terminal.close terminal.rename terminal.restart terminal.clear terminal.batch
terminal.find terminal.copy terminal.paste terminal.selectAll terminal.next terminal.previous
terminal.split terminal.unsplit terminal.focusNextPane terminal.focusPreviousPane terminal.previousCommand
terminal.nextCommand terminal.copyLastOutput view.toolProblems view.toolGit git.commit git.push git.pull
git.fetch git.branches git.history git.fileHistory view.toolFind view.toolAnalysis analysis.analyzeHere
view.hideToolWindow view.focusEditor view.zoomIn view.zoomOut view.zoomReset view.toggleWordWrap
view.layout help.about help.whatsNew help.diagnostics help.checkUpdates
view.theme.Uvo_Grafite view.theme.Uvo_Noite view.theme.Uvo_Papel`
  .split(/\s+/)
  .map((id) => id.replace('_', ' '))

// Commands that start a program or a shell: a caller acting for an agent must ask first.
const STARTS_PROGRAMS = [
  'terminal.openRemote', 'terminal.new', 'terminal.newWithProfile', 'terminal.openHere',
  'terminal.openInFileFolder', 'terminal.restart', 'terminal.batch', 'git.push', 'git.pull', 'git.fetch',
  'analysis.analyzeHere',
]

const failures: string[] = []
onCommandError((text) => failures.push(text))
registerAllCommands()

beforeEach(() => {
  failures.length = 0
  toasts.splice(0)
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
})

const flush = () => new Promise((resolve) => setTimeout(resolve, 0))

describe('the command set', () => {
  it('registers every command once, in the palette order, with translated titles and categories', () => {
    const ids = listCommands().map((c) => c.id)
    expect(ids).toEqual(ORDER)
    const looksLikeKey = /^[\w-]+(\.[\w-]+)+$/
    for (const command of listCommands()) {
      expect(command.title(), command.id).not.toMatch(looksLikeKey)
      if (command.category) expect(command.category(), command.id).not.toMatch(looksLikeKey)
    }
    expect(Object.keys(dictionaries.en)).toContain('error.notAvailable')
  })

  it('leaves the desktop-only commands out on a phone', () => {
    const phone = allCommands('Mozilla/5.0 (Linux; Android 14; Pixel 8)').map((c) => c.id)
    expect(ORDER.filter((id) => !phone.includes(id))).toEqual([
      'app.associations', 'app.exit', 'window.new', 'app.integrateSystem', 'terminal.newWithProfile',
      'terminal.openHere', 'terminal.openInFileFolder', 'help.checkUpdates',
    ])
  })

  it('marks every command that starts a program or a shell', () => {
    const marked = listCommands().filter((c) => c.startsPrograms).map((c) => c.id)
    expect(marked.sort()).toEqual([...STARTS_PROGRAMS].sort())
  })

  it('hides only the commands meant for keys and callers', () => {
    const hidden = listCommands().filter((c) => c.hidden).map((c) => c.id)
    expect(hidden.filter((id) => id !== 'app.integrateSystem')).toEqual([
      'tabs.switcherBack', 'terminal.openRemote', 'terminal.openHere', 'view.focusEditor',
    ])
  })
})

describe('running commands', () => {
  it('enables tab and editor commands only with a tab and a live editor view', () => {
    expect(canRunCommand('file.save')).toBe(false)
    expect(canRunCommand('editor.selectAll')).toBe(false)
    expect(runCommand('editor.selectAll')).toBe(false)

    newUntitled()
    const tab = currentTextTab()!
    expect(canRunCommand('file.save')).toBe(true)
    expect(canRunCommand('file.reloadFromDisk')).toBe(false)
    expect(canRunCommand('editor.selectAll')).toBe(false)

    tab.doc.state = EditorState.create({ doc: 'one\ntwo' })
    const view = new EditorView({ state: tab.doc.state, parent: document.body })
    groupViews.set(currentGroup().id, view)
    expect(runCommand('editor.selectAll')).toBe(true)
    expect(view.state.selection.main.to - view.state.selection.main.from).toBe(7)
    expect(canRunCommand('rudi.renamePhp')).toBe(false)
    view.destroy()
    groupViews.clear()
  })

  it('runs every editor operation on a live editor, none answering that it is not available', async () => {
    const ids = [
      'editor.duplicate', 'editor.commentLine', 'editor.joinLines', 'editor.startNewLineBefore', 'editor.extendSelection',
      'editor.shrinkSelection', 'editor.addNextOccurrence', 'editor.unselectOccurrence', 'editor.selectAllOccurrences',
      'editor.splitSelectionIntoLines', 'editor.cloneCaretAbove', 'editor.cloneCaretBelow', 'editor.toggleCase',
      'editor.format', 'find.wordAtCaret', 'editor.softUndo', 'editor.softRedo', 'editor.toggleBookmark',
      'editor.nextBookmark', 'editor.previousBookmark', 'editor.clearBookmarks', 'navigate.bookmarks',
      'editor.pasteFromHistory', 'editor.pasteAndIndent', 'editor.closeTag', 'editor.numberSelections',
      'editor.numberSelectionsAsk', ...Array.from({ length: 9 }, (_, i) => `editor.foldLevel${i + 1}`),
    ]
    expect(ids).toHaveLength(36)
    newUntitled()
    const tab = currentTextTab()!
    const view = new EditorView({ state: EditorState.create({ doc: 'one two one\n<b>x', extensions: tab.doc.extensions() }), parent: document.body })
    groupViews.set(currentGroup().id, view)
    for (const id of ids) {
      // The document follows its view, as the workbench's update listener keeps it.
      tab.doc.state = markRaw(view.state)
      expect(runCommand(id), id).toBe(true)
    }
    await flush()
    // Numbering asked for its start and step.
    expect(currentDialog.value?.title).toBe('Number selections')
    answerDialog('cancel')
    await flush()
    expect(failures.filter((text) => text.includes('not available'))).toEqual([])
    view.destroy()
    groupViews.clear()
  })

  it('answers a command of a part not present yet with a failure toast naming it', async () => {
    expect(runCommand('navigate.gotoFile')).toBe(true)
    await flush()
    expect(failures).toEqual([`“${getCommand('navigate.gotoFile')!.title()}” is not available in this version yet.`])
  })

  it('toggles tools, switching focus mode off, and sets layouts from the argument', () => {
    workspace.focusMode = true
    workspace.leftTool = 'project'
    // Shown without the keys: the tool stays, to take them.
    runCommand('view.toolProject')
    expect([workspace.leftTool, workspace.focusMode]).toEqual(['project', false])
    // Shown with the keys: hidden.
    const tool = document.createElement('section')
    tool.className = 'tool-window tool-window--left'
    tool.innerHTML = '<div class="tool-window__body" tabindex="-1"><div role="tree" tabindex="0"></div></div>'
    document.body.append(tool)
    tool.querySelector<HTMLElement>('[role=tree]')!.focus()
    runCommand('view.toolProject')
    expect(workspace.leftTool).toBeNull()
    tool.remove()
    // Chosen with the pointer: shown or hidden, wherever the keys are.
    runCommand('view.toolProject', { pressed: true })
    expect(workspace.leftTool).toBe('project')
    runCommand('view.toolStructure')
    runCommand('view.toolGit')
    expect([workspace.leftTool, workspace.bottomTool]).toEqual(['structure', 'git'])
    runCommand('view.toolGit', { pressed: true })
    expect(workspace.bottomTool).toBeNull()

    runCommand('view.layout', 'grid')
    expect([workspace.layout, workspace.groups.length]).toEqual(['grid', 4])
    runCommand('view.layout', 3)
    expect([workspace.layout, workspace.groups.length]).toEqual(['1', 1])
  })

  it('holds keys back from the dispatcher while the settings dialog is open', () => {
    const stop = installKeyDispatch(window)
    const press = () =>
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'F12', code: 'F12', ctrlKey: true, shiftKey: true, cancelable: true }))
    workspace.focusMode = false
    settingsOpen.value = true
    press()
    expect(workspace.focusMode).toBe(false)
    settingsOpen.value = false
    press()
    expect(workspace.focusMode).toBe(true)
    workspace.focusMode = false
    stop()
  })

  it('flips the word wrap setting without a text tab', async () => {
    const set = vi.spyOn(settingsStore, 'setSetting').mockResolvedValue()
    workspace.groups[0].activeId = null
    runCommand('view.toggleWordWrap')
    expect(set).toHaveBeenCalledWith('word_wrap', settings.word_wrap !== true)
  })

  it('opens a new window under a fresh key even when the window list cannot be read', async () => {
    calls.backend.windowsRead
    calls.fns.windowsRead.mockRejectedValueOnce({ rudi: 'io', message: 'gone' })
    await openNewWindow(36 ** 3)
    expect(calls.fns.windowsWrite).toHaveBeenCalledWith([{ key: 'n-1000', project: '', title: 'Uvo Rudi' }])
    expect(calls.fns.windowOpen).toHaveBeenCalledWith('n-1000', 'Uvo Rudi')
  })
})

describe('single-caret escape', () => {
  it.each([
    ['several ranges become one cursor at the main head', [[0, 3], [5, 8]], 1, [[8, 8]], true],
    ['a selection collapses to its head', [[6, 2]], 0, [[2, 2]], true],
    ['a lone cursor is left alone', [[4, 4]], 0, [[4, 4]], false],
  ])('%s', (_, ranges, main, after, acted) => {
    const state = EditorState.create({
      doc: 'abc abc abc',
      extensions: EditorState.allowMultipleSelections.of(true),
      selection: EditorSelection.create(ranges.map(([a, h]) => EditorSelection.range(a, h)), main),
    })
    const view = new EditorView({ state })
    expect(escapeEditor(view)).toBe(acted)
    expect(view.state.selection.ranges.map((r) => [r.anchor, r.head])).toEqual(after)
    view.destroy()
  })
})

describe('zoom', () => {
  it('stays within bounds, shows each step at once and writes once after the steps pause', () => {
    vi.useFakeTimers()
    const set = vi.spyOn(settingsStore, 'setSetting').mockResolvedValue()
    settings.font_zoom = 0
    for (let i = 0; i < 45; i++) zoomArea('editor', 1)
    expect(settings.font_zoom).toBe(40)
    expect(set).not.toHaveBeenCalled()
    vi.advanceTimersByTime(599)
    expect(set).not.toHaveBeenCalled()
    vi.advanceTimersByTime(1)
    expect(set.mock.calls).toEqual([['font_zoom', 40]])

    zoomArea('tree', -1)
    zoomArea('tree', -1)
    zoomArea('editor')
    flushZoom()
    expect(set.mock.calls.slice(1)).toEqual([['tree_font_zoom', -2], ['font_zoom', 0]])
    vi.advanceTimersByTime(1000)
    expect(set).toHaveBeenCalledTimes(3)
  })
})

describe('navigation history', () => {
  beforeEach(() => clearHistory())

  it('merges near places of one tab, drops forward entries on a new record and keeps 100', () => {
    recordJump({ tabId: 't1', path: '/a', pos: 0 })
    recordJump({ tabId: 't1', path: '/a', pos: 150 })
    expect(recentLocations.map((l) => l.pos)).toEqual([150])
    recordJump({ tabId: 't2', path: '/b', pos: 150 })
    recordJump({ tabId: 't1', path: '/a', pos: 400 })
    expect(historyIndex()).toBe(2)

    quietJumps(800)
    recordJump({ tabId: 't3', path: '/c', pos: 0 })
    expect(recentLocations).toHaveLength(3)
    recordJump({ tabId: 't3', path: '/c', pos: 0 }, true)
    expect(recentLocations).toHaveLength(4)

    clearHistory()
    for (let i = 0; i < 101; i++) recordJump({ tabId: 't' + i, path: null, pos: 0 })
    expect(recentLocations).toHaveLength(100)
    expect(recentLocations[0].tabId).toBe('t1')
    expect(historyIndex()).toBe(99)
  })

  it('steps back over closed tabs without moving past the ends', async () => {
    recordJump({ tabId: 'gone1', path: null, pos: 0 })
    recordJump({ tabId: 'gone2', path: null, pos: 0 })
    recordJump({ tabId: 'gone3', path: null, pos: 0 })
    expect(runCommand('navigate.back')).toBe(true)
    expect(runCommand('navigate.back')).toBe(true)
    runCommand('navigate.back')
    await flush()
    expect(historyIndex()).toBe(0)
    recordJump({ tabId: 'new', path: null, pos: 0 }, true)
    expect(recentLocations.map((l) => l.tabId)).toEqual(['gone1', 'new'])
  })

  it('goes back to the tab of a place and asks for the caret there, clamped to the text', async () => {
    const a = newUntitled()
    a.doc.load('first\nsecond\nthird')
    const b = newUntitled()
    recordJump({ tabId: a.id, path: null, pos: 999 })
    recordJump({ tabId: b.id, path: null, pos: 0 })
    runCommand('navigate.back')
    await flush()
    expect(currentTextTab()?.id).toBe(a.id)
    expect(pendingReveal.value).toEqual({ tabId: a.id, line: 3, col: 6 })
  })
})

describe('export of a line range', () => {
  it.each([
    ['10 – 20', 100, { from: 10, to: 20 }],
    ['20:10', 100, { from: 10, to: 20 }],
    ['10-20', 100, { from: 10, to: 20 }],
    [' 0 - 3 ', 100, { from: 1, to: 3 }],
    ['5-999999', 100, { from: 5, to: 100 }],
    ['ten-20', 100, 'invalid'],
    ['10', 100, 'invalid'],
    ['200-300', 100, 'beyond'],
  ])('reads %j on %i lines as %j', (answer, lines, range) => {
    expect(parseLineRange(answer, lines)).toEqual(range)
  })

  it.each([
    ['notes.txt', 'notes-lines-10-20.txt'],
    ['archive.tar.gz', 'archive.tar-lines-10-20.gz'],
    ['.env', '.env-lines-10-20'],
    ['README', 'README-lines-10-20'],
  ])('names the export of %j %j', (name, exported) => {
    expect(rangeFileName(name, 10, 20)).toBe(exported)
  })

  it('keeps the last line break except at the end of the document', () => {
    const state = EditorState.create({ doc: 'a\nb\nc\nd' })
    expect(rangeText(state, 2, 3)).toBe('b\nc\n')
    expect(rangeText(state, 3, 4)).toBe('c\nd')
  })
})
