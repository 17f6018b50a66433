// @vitest-environment happy-dom
import { syntaxTree } from '@codemirror/language'
import { EditorSelection, EditorState } from '@codemirror/state'
import { EditorView } from '@codemirror/view'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick, watch } from 'vue'
import { currentDialog } from '../../dialogs/queue'
import { toasts } from '../../dialogs/toasts'
import { translate } from '../../i18n'
import { defaultConnection, ssh } from '../../ssh/store'
import { settingsStore } from '../../settings'
import { eventually } from '../../testing'
import { onTabSaved, setEditorUpdateListener } from './hooks'
import { activateTab, closeTab, closeTabs, moveTab, newUntitled, reopenClosedTab, setLayout, stepTab } from './tabs'
import { imagePreview, pendingRecovery } from './tabs'
import { openPath, openPaths, reopenAs } from './open'
import { recentFiles, rememberRecentFile, renameRecentFiles } from './recent'
import { saveTab } from './save'
import { checkExternalChanges, dismissExternalChange, reloadFromDisk } from './external'
import { watchPendingRecovery } from './recovery'
import { openFolderAsk, projectTitle, recentProjects } from './projects'
import { afterSaveEffects, autoSaveDelayMs, autoSaveOnFocusLoss, startEditTracking, caretInfo, handleEditorUpdate, selectedLines, setTrackingHooks } from './tracking'
import { answerNext, calls, fakeDisk, header, openedText, resetModel, transport } from './testing'
import type { TextTab } from './types'
import { allTabs, currentTab, groupViews, workspace } from './workspace'

beforeEach(() => {
  resetModel()
  for (const key of ['auto_save', 'always_prompt_for_file_reload']) delete (settingsStore.settings as Record<string, unknown>)[key]
})

const toastTexts = () => toasts.map((toast) => toast.text)

async function openText(path: string, options = {}) {
  const tab = await openPath(path, options)
  expect(tab?.kind).toBe('text')
  return tab as TextTab
}

function edit(tab: TextTab, text: string) {
  const state = tab.doc.state!
  tab.doc.state = state.update({ changes: { from: 0, to: state.doc.length, insert: text } }).state
  tab.dirty = tab.doc.dirty()
}

describe('openPath', () => {
  it('opens a text file as a tab after the active one, with its header, and remembers it', async () => {
    fakeDisk({ '/w/a.txt': 'alpha\n', '/w/b.txt': 'beta\n', '/w/c.txt': 'gamma\n' })
    const a = await openText('/w/a.txt')
    await openText('/w/b.txt')
    await openPath('/w/a.txt')
    const c = await openText('/w/c.txt')
    expect(workspace.groups[0].tabs.map((tab) => tab.title)).toEqual(['a.txt', 'c.txt', 'b.txt'])
    expect(c.doc.text()).toBe('gamma\n')
    expect(c.doc).toMatchObject({ path: '/w/c.txt', encoding: 'utf-8', lineEnding: 'lf', loaded: true })
    expect(a.doc.fingerprint).toEqual({ size: 6, modified: '1', fileId: '7', samples: 0 })
    expect(recentFiles.value).toEqual(['/w/c.txt', '/w/b.txt', '/w/a.txt'])
    expect(calls('text_open')[0].body).toEqual({ path: '/w/a.txt', maxBytes: 32 * 1048576, maxLine: 50000, encoding: null, forceText: null })
  })

  it('activates an open file where it is, saying so when another group was asked for', async () => {
    fakeDisk({ '/w/a.txt': 'a' })
    setLayout('2')
    const tab = await openText('/w/a.txt', { group: 1 })
    workspace.activeGroup = 0
    expect(await openPath('/w/a.txt', { group: 0 })).toBe(tab)
    expect(allTabs()).toHaveLength(1)
    expect(workspace.activeGroup).toBe(1)
    expect(toastTexts()).toEqual([translate('tabs.oneColumn', { n: 2 })])
  })

  it('gives concurrent calls for one path one tab', async () => {
    fakeDisk({ '/w/a.txt': 'a' })
    const [first, second] = await Promise.all([openPath('/w/a.txt'), openPath('/w/a.txt')])
    expect(first).toBe(second)
    expect(allTabs()).toHaveLength(1)
    expect(calls('text_open')).toHaveLength(1)
  })

  it('replaces the group preview tab with a new preview', async () => {
    fakeDisk({ '/w/a.txt': 'a', '/w/b.txt': 'b', '/w/c.txt': 'c' })
    await openText('/w/a.txt')
    await openText('/w/b.txt', { preview: true })
    await openText('/w/c.txt', { preview: true })
    expect(workspace.groups[0].tabs.map((tab) => [tab.title, tab.preview])).toEqual([['a.txt', false], ['c.txt', true]])
  })

  it('opens a file over the limits as a large tab and notes a waiting recovery', async () => {
    transport().on('text_open', () => openedText(header('/w/big.log', 'large')))
    transport().on('large_open', () => ({ id: 'L1', path: '/w/big.log', size: 1e9, encoding: 'utf-8', bom: false, pending: { rudi: 'recover.originalChanged', dir: '/r' } }))
    const tab = await openPath('/w/big.log', { line: 5 })
    expect(tab).toMatchObject({ kind: 'large', title: 'big.log', info: { id: 'L1' }, initial: { line: 5 } })
    expect(tab!.id).toMatch(/^l\d+$/)
    expect(pendingRecovery.value).toBe(tab!.id)
    expect(recentFiles.value).toEqual(['/w/big.log'])
  })

  it('refuses a binary file with an offer to open it as text', async () => {
    const t = transport()
    t.on('text_open', ({ body }) =>
      (body as { forceText: boolean | null }).forceText
        ? openedText(header('/w/x.bin', 'text', { readonly: true, fingerprint: null }), '\u2400A')
        : openedText(header('/w/x.bin', 'binary')),
    )
    expect(await openPath('/w/x.bin')).toBeUndefined()
    expect(allTabs()).toHaveLength(0)
    const toast = toasts.find((one) => one.text === translate('open.binary', { name: 'x.bin' }))!
    expect(toast.actions?.map((action) => action.label)).toEqual([translate('open.asText')])
    toast.actions![0].run()
    await eventually(() => expect(allTabs()).toHaveLength(1))
    expect((allTabs()[0] as TextTab).doc.readonly).toBe(true)
  })

  it('shows an image instead of reading it, unless its text is asked for', async () => {
    fakeDisk({ '/w/p.PNG': 'png' })
    expect(await openPath('/w/p.PNG')).toBeUndefined()
    expect(imagePreview.value).toEqual({ path: '/w/p.PNG', name: 'p.PNG' })
    expect(calls('text_open')).toHaveLength(0)
    expect((await openPath('/w/p.PNG', { forceText: true }))?.kind).toBe('text')
  })

  it('reports a failure with the file name and the reason, once for the clicks of a double click', async () => {
    fakeDisk({})
    expect(await openPath('/w/missing.txt', { preview: true })).toBeUndefined()
    expect(await openPath('/w/missing.txt', { preview: true })).toBeUndefined()
    expect(await openPath('/w/missing.txt')).toBeUndefined()
    expect(toastTexts()).toEqual([
      translate('error.open', { name: 'missing.txt', detail: translate('error.io', { detail: '' }) }),
    ])
  })

  it('opens and saves a server file over its connection, found again by its ssh form', async () => {
    const t = transport()
    t.on('ssh_text_open', () => openedText(header('/srv/a.php'), '<?php echo 1;'))
    t.on('ssh_text_save', () => ({ path: '/srv/a.php', name: 'a.php', fingerprint: { size: 14, modified: '2', fileId: null, samples: 0 } }))
    ssh.connections = [{ ...defaultConnection('c1'), name: 'Staging', color: '#e5534b' }]
    const tab = await openText('ssh://c1/srv/a.php')
    expect(calls('ssh_text_open')[0].body).toEqual({ id: 'c1', path: '/srv/a.php', maxBytes: 32 * 1048576, maxLine: 50000, encoding: null })
    // The server is named as its connection is, never by the connection's id.
    expect(tab.doc).toMatchObject({ path: null, remote: { connection: 'c1', name: 'Staging', color: '#e5534b', path: '/srv/a.php' }, language: 'php' })
    ssh.connections = []
    expect(await openPath('ssh://c1/srv/a.php')).toBe(tab)
    edit(tab, '<?php echo 2;')
    expect(await saveTab(tab)).toBe(true)
    const meta = JSON.parse(decodeURIComponent(calls('ssh_text_save')[0].headers['x-meta']))
    expect(meta).toMatchObject({ connection: 'c1', path: '/srv/a.php', overwrite: false, expected: { size: 10, modified: '1' } })
    expect(tab.dirty).toBe(false)
  })

  it('opens several paths in turn, none of them as a preview', async () => {
    fakeDisk({ '/w/a': 'a', '/w/b': 'b' })
    const tabs = await openPaths(['/w/a', '/w/b', '/w/none'], { preview: true })
    expect(tabs.map((tab) => [tab.title, tab.preview])).toEqual([['a', false], ['b', false]])
  })
})

describe('saveTab', () => {
  it('writes over the file only while it is the one that was read', async () => {
    const disk = fakeDisk({ '/w/a.txt': 'one' })
    const tab = await openText('/w/a.txt')
    edit(tab, 'two')
    expect(await saveTab(tab)).toBe(true)
    const meta = JSON.parse(decodeURIComponent(calls('text_save')[0].headers['x-meta']))
    expect(meta).toEqual({ path: '/w/a.txt', encoding: 'utf-8', bom: false, lineEnding: 'lf', atomic: true, overwrite: false, expected: { size: 3, modified: '1', fileId: '7', samples: 0 } })
    expect(tab.dirty).toBe(false)
    expect(tab.doc.fingerprint).toEqual(disk.disk.get('/w/a.txt')!.fp)
  })

  it.each([
    ['cancel', false, 'mine', 'theirs'],
    ['overwrite', true, 'mine', 'mine'],
    ['reload', false, 'theirs', 'theirs'],
  ])('asks about a file changed outside: %s', async (answer, saved, editorText, diskText) => {
    const disk = fakeDisk({ '/w/a.txt': 'old' })
    const tab = await openText('/w/a.txt')
    edit(tab, 'mine')
    disk.change('/w/a.txt', 'theirs')
    const result = saveTab(tab)
    expect(await answerNext(answer)).toBe(translate('dialog.changedOnDisk.title'))
    expect(await result).toBe(saved)
    expect(disk.disk.get('/w/a.txt')!.text).toBe(diskText)
    expect(tab.doc.text()).toBe(editorText)
    expect(tab.dirty).toBe(answer === 'cancel')
  })

  it('asks before creating a deleted file again, and reports other failures itself', async () => {
    const disk = fakeDisk({ '/w/a.txt': 'old' })
    const tab = await openText('/w/a.txt')
    edit(tab, 'new')
    disk.disk.delete('/w/a.txt')
    const result = saveTab(tab)
    expect(await answerNext('create')).toBe(translate('dialog.deletedOnDisk.title'))
    expect(await result).toBe(true)
    expect(disk.disk.get('/w/a.txt')!.text).toBe('new')

    transport().on('text_save', () => {
      throw { rudi: 'save.noSpace', message: 'full', detail: null }
    })
    edit(tab, 'newer')
    expect(await saveTab(tab)).toBe(false)
    expect(tab.dirty).toBe(true)
    expect(toastTexts()).toContain(translate('error.save', { name: 'a.txt', detail: translate('error.save.noSpace') }))
  })

  it('asks where to save an untitled text and names the tab after the file', async () => {
    const disk = fakeDisk({})
    transport().on('plugin:dialog|save', () => '/w/new.txt')
    const tab = newUntitled()
    edit(tab, 'hello')
    expect(await saveTab(tab)).toBe(true)
    expect(tab).toMatchObject({ title: 'new.txt', untitledNumber: null, dirty: false })
    expect(disk.disk.get('/w/new.txt')!.text).toBe('hello')
  })
})

describe('closeTab', () => {
  it.each([
    ['save', true, 'saved'],
    ['discard', true, 'old'],
    ['cancel', false, 'old'],
  ])('asks about unsaved changes: %s', async (answer, closed, onDisk) => {
    const disk = fakeDisk({ '/w/a.txt': 'old' })
    const tab = await openText('/w/a.txt')
    edit(tab, 'saved')
    const result = closeTab(tab.id)
    expect(await answerNext(answer)).toBe(translate('dialog.unsaved.title'))
    expect(await result).toBe(closed)
    expect(allTabs().length).toBe(closed ? 0 : 1)
    expect(disk.disk.get('/w/a.txt')!.text).toBe(onDisk)
  })

  it('keeps the tab open when its save fails', async () => {
    fakeDisk({ '/w/a.txt': 'old' })
    transport().on('text_save', () => {
      throw { rudi: 'io', message: 'denied (os error 13)', detail: 'denied (os error 13)' }
    })
    const tab = await openText('/w/a.txt')
    edit(tab, 'new')
    const result = closeTabs([tab.id])
    await answerNext('save')
    expect(await result).toBe(false)
    expect(allTabs()).toEqual([tab])
  })

  it('closes clean tabs without asking; the most recently used becomes active and the file can reopen', async () => {
    fakeDisk({ '/w/a': 'a', '/w/b': 'b', '/w/c': 'c' })
    const a = await openText('/w/a')
    await openText('/w/b')
    const c = await openText('/w/c')
    workspace.groups[0].activeId = a.id
    await openPath('/w/a')
    expect(await closeTab(a.id)).toBe(true)
    expect(currentDialog.value).toBeNull()
    expect(currentTab()?.id).toBe(c.id)
    expect((await reopenClosedTab())?.title).toBe('a')
  })

  it('asks for an untitled tab with text but not for an empty one', async () => {
    const empty = newUntitled()
    expect(await closeTab(empty.id)).toBe(true)
    const written = newUntitled()
    edit(written, 'note')
    const result = closeTab(written.id)
    await answerNext('discard')
    expect(await result).toBe(true)
  })
})

describe('layouts and moving tabs', () => {
  async function tabsInGroups(layout: string, perGroup: number) {
    fakeDisk({})
    setLayout(layout)
    const titles: string[][] = []
    workspace.groups.forEach((group, g) => {
      titles.push([])
      for (let i = 0; i < perGroup; i++) {
        const tab = newUntitled(g)
        tab.title = `${g}${i}`
        titles[g].push(tab.title)
      }
    })
    return titles
  }

  it('going from four groups to one keeps every tab, in group order, and lowers the active group', async () => {
    await tabsInGroups('4', 2)
    workspace.activeGroup = 3
    expect(setLayout('1')).toBe(true)
    expect(workspace.groups).toHaveLength(1)
    expect(workspace.groups[0].tabs.map((tab) => tab.title)).toEqual(['00', '01', '10', '11', '20', '21', '30', '31'])
    expect(workspace).toMatchObject({ layout: '1', sizes: [1], activeGroup: 0 })
  })

  it.each([
    ['grid', 4, [0.5, 0.5]],
    ['rows3', 3, [1 / 3, 1 / 3, 1 / 3]],
    ['2', 2, [0.5, 0.5]],
  ])('layout %s has %i groups and sizes %j', (name, count, sizes) => {
    setLayout('4')
    workspace.sizes = [0.1, 0.2, 0.3, 0.4]
    setLayout(name)
    expect(workspace.groups).toHaveLength(count)
    expect(workspace.sizes).toEqual(sizes)
  })

  it('refuses an unknown layout name and leaves the model as it was', () => {
    setLayout('3')
    expect(setLayout('five')).toBe(false)
    expect(workspace).toMatchObject({ layout: '3', sizes: [1 / 3, 1 / 3, 1 / 3] })
    expect(workspace.groups).toHaveLength(3)
  })

  it('moving the active tab activates its neighbour at the old place, else the last', async () => {
    await tabsInGroups('2', 3)
    const source = workspace.groups[0]
    const [first, middle, last] = source.tabs.map((tab) => tab.id)
    source.activeId = middle
    moveTab(middle, 1, 0)
    expect(source.activeId).toBe(last)
    expect(workspace.groups[1].tabs[0].id).toBe(middle)
    expect(workspace).toMatchObject({ activeGroup: 1 })
    expect(workspace.groups[1].activeId).toBe(middle)
    source.activeId = last
    moveTab(last, 1)
    expect(source.activeId).toBe(first)
    expect(workspace.groups[1].tabs.at(-1)!.id).toBe(last)
  })

  it('steps through the tabs of the active group with wrap-around', async () => {
    await tabsInGroups('1', 3)
    const ids = workspace.groups[0].tabs.map((tab) => tab.id)
    workspace.groups[0].activeId = ids[2]
    stepTab(1)
    expect(currentTab()?.id).toBe(ids[0])
    stepTab(-1)
    expect(currentTab()?.id).toBe(ids[2])
  })
})

describe('recentFiles', () => {
  it('keeps the most recent first, once each, at most 50, and follows renames', () => {
    for (let i = 0; i < 55; i++) rememberRecentFile(`/f${i}`)
    rememberRecentFile('/f10')
    expect(recentFiles.value).toHaveLength(50)
    expect(recentFiles.value.slice(0, 3)).toEqual(['/f10', '/f54', '/f53'])
    expect(recentFiles.value).not.toContain('/f4')
    recentFiles.value = ['/w/dir/a', '/w/dir2', '/w/dir', '/x']
    renameRecentFiles('/w/dir', '/w/moved')
    expect(recentFiles.value).toEqual(['/w/moved/a', '/w/dir2', '/w/moved', '/x'])
  })
})

describe('external changes', () => {
  it('reloads a clean tab silently, asks for the current dirty one, and marks a deleted file', async () => {
    const disk = fakeDisk({ '/w/a': 'a', '/w/b': 'b', '/w/c': 'c' })
    const a = await openText('/w/a')
    const b = await openText('/w/b')
    const c = await openText('/w/c')
    edit(b, 'mine')
    edit(c, 'mine too')
    disk.change('/w/a', 'a2')
    disk.change('/w/b', 'b2')
    disk.change('/w/c', 'c2')
    const check = checkExternalChanges()
    expect(await answerNext('keep')).toBe(translate('external.title', { name: 'c' }))
    await check
    expect(a.doc.text()).toBe('a2')
    expect(a.dirty).toBe(false)
    expect(c.doc.text()).toBe('mine too')
    expect(c.doc.fingerprint).toEqual(disk.disk.get('/w/c')!.fp)
    const toast = toasts.find((one) => one.text === translate('external.toast', { name: 'b' }))!
    toast.actions![0].run()
    expect(b.doc.text()).toBe('b2')
    expect(b.dirty).toBe(false)

    disk.disk.delete('/w/a')
    await checkExternalChanges()
    expect(a).toMatchObject({ dirty: true, doc: { missing: true } })
    expect(toastTexts()).toContain(translate('external.deleted', { name: 'a' }))
  })
  it('keeps a consulted file read-only when it is reloaded after another program changed it', async () => {
    const disk = fakeDisk({ '/c/a': 'a' })
    const tab = await openText('/c/a', { consult: true })
    expect(tab.doc.readonly).toBe(true)
    disk.change('/c/a', 'a2')
    await checkExternalChanges()
    expect(tab.doc.text()).toBe('a2')
    expect(tab.doc.readonly).toBe(true)
  })
  it('checks again after a check that had no tab to look at', async () => {
    // The window's first check, before any tab is open, ends at once.
    await checkExternalChanges()
    const disk = fakeDisk({ '/w/a': 'a' })
    const a = await openText('/w/a')
    disk.change('/w/a', 'a2')
    await checkExternalChanges()
    expect(a.doc.text()).toBe('a2')
  })
  it('reads changed files under the large-file limits; a clean tab of a file grown past them becomes a large tab', async () => {
    fakeDisk({ '/w/grow.log': 'small' })
    const tab = await openText('/w/grow.log')
    transport().on('text_changed', () => true)
    transport().on('text_open', ({ body }) => {
      expect((body as { maxBytes: number | null }).maxBytes).toBeGreaterThan(0)
      return openedText(header('/w/grow.log', 'large', { size: 2 ** 31 }), '')
    })
    transport().on('large_open', () => ({ id: 'L7', path: '/w/grow.log', size: 2 ** 31, encoding: 'utf-8', bom: false }))
    await checkExternalChanges()
    expect(allTabs().map((t) => t.kind)).toEqual(['large'])
    expect(allTabs()[0].id).not.toBe(tab.id)
  })
  it.each([
    ['a failed read shows its own sentence', () => { throw { rudi: 'io', message: 'denied (os error 13)', detail: 'denied (os error 13)' } }, /denied/],
    ['a file now binary is given up without a message', () => openedText(header('/w/a.txt', 'binary'), ''), null],
  ])('reloading from disk: %s, and the tab keeps its text', async (_, reply, shown) => {
    fakeDisk({ '/w/a.txt': 'kept' })
    const tab = await openText('/w/a.txt')
    transport().on('text_open', reply)
    expect(await reloadFromDisk(tab)).toBe(false)
    expect(tab.doc.state!.doc.toString()).toBe('kept')
    if (shown) expect(toastTexts().some((text) => shown.test(text) && !text.includes(translate('open.notText')))).toBe(true)
    else expect(toastTexts()).toEqual([])
  })
  it('reloading from disk a file grown past the limits opens it in the large view, never reading it whole', async () => {
    fakeDisk({ '/w/grow.log': 'small' })
    const tab = await openText('/w/grow.log')
    transport().on('text_open', ({ body }) => {
      const limits = body as { maxBytes: number; maxLine: number }
      expect(limits.maxBytes).toBeLessThan(2 ** 31)
      expect(limits.maxLine).toBeLessThan(Number.MAX_SAFE_INTEGER)
      return openedText(header('/w/grow.log', 'large', { size: 2 ** 31 }), '')
    })
    transport().on('large_open', () => ({ id: 'L8', path: '/w/grow.log', size: 2 ** 31, encoding: 'utf-8', bom: false }))
    expect(await reloadFromDisk(tab)).toBe(true)
    expect(allTabs().map((t) => t.kind)).toEqual(['large'])
  })
})

describe('edit tracking', () => {
  let view: EditorView
  afterEach(() => {
    view?.destroy()
    setEditorUpdateListener(null)
    vi.useRealTimers()
  })

  async function shown(path: string, text: string) {
    fakeDisk({ [path]: text })
    const tab = await openText(path, { preview: true })
    view = new EditorView({ state: tab.doc.state!, parent: document.body })
    groupViews.set(workspace.groups[0].id, view)
    setEditorUpdateListener(handleEditorUpdate)
    return tab
  }

  it('marks a tab dirty at once and settles it 120 ms after the last change', async () => {
    const tab = await shown('/w/a', 'abc')
    vi.useFakeTimers()
    view.dispatch({ changes: { from: 3, insert: 'd' }, selection: { anchor: 4 } })
    expect(tab).toMatchObject({ dirty: true, preview: false })
    expect(tab.doc.state).toBe(view.state)
    view.dispatch({ changes: { from: 3, to: 4 } })
    vi.advanceTimersByTime(119)
    expect(tab.dirty).toBe(true)
    vi.advanceTimersByTime(1)
    expect(tab.dirty).toBe(false)
    expect(caretInfo).toMatchObject({ line: 1, col: 4, lines: 1 })
  })

  it('tells Vue of the typed state, the caret and the version once, after the frame that shows a burst of keys', async () => {
    const tab = await shown('/w/burst', 'abc')
    const group = workspace.groups[0]
    const version = group.version ?? 0
    const seen: unknown[] = []
    const stop = watch(() => tab.doc.state, (state) => seen.push(state), { flush: 'sync' })
    view.dispatch({ changes: { from: 3, insert: 'd' }, selection: { anchor: 4 } })
    view.dispatch({ changes: { from: 4, insert: 'e' }, selection: { anchor: 5 } })
    // Every reader has the state at once; the watchers and the breadcrumbs' inputs wait.
    expect(tab.doc.state).toBe(view.state)
    expect(tab.doc.text()).toBe('abcde')
    expect(seen).toEqual([])
    expect(group.version ?? 0).toBe(version)
    await new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)))
    expect(seen).toEqual([view.state])
    expect(group).toMatchObject({ version: version + 1, cursor: 5 })
    stop()
  })

  it('hands both ends of a caret move of more than ten lines without a text change to the jump hook', async () => {
    const seen: string[] = []
    setTrackingHooks({ recordJump: (tabId, _path, pos) => seen.push(`${tabId}@${view.state.doc.lineAt(pos).number}`) })
    const tab = await shown('/w/jumps', Array.from({ length: 40 }, (_, i) => `line ${i}`).join('\n'))
    const at = (line: number) => view.state.doc.line(line).from
    view.dispatch({ selection: { anchor: at(5) } })
    view.dispatch({ selection: { anchor: at(15) } })
    view.dispatch({ selection: { anchor: at(30) } })
    view.dispatch({ changes: { from: at(40), insert: 'x' }, selection: { anchor: at(2) } })
    setTrackingHooks({ recordJump: undefined })
    expect(seen).toEqual([`${tab.id}@15`, `${tab.id}@30`])
  })

  it('gives a language that loads after the pane showed the state to the pane', async () => {
    const tab = await shown('/w/a.js', 'let x = 1\n')
    await eventually(() => expect(syntaxTree(view.state).length).toBe(view.state.doc.length))
    expect(tab.doc.state).toBe(view.state)
    expect(tab.doc.language).toBe('javascript')
  })

  it('saves after the auto-save delay, and on focus loss only eligible tabs', async () => {
    const tab = await shown('/w/a', 'abc')
    settingsStore.settings.auto_save = 'delay'
    settingsStore.settings.auto_save_delay_seconds = 0
    vi.useFakeTimers()
    view.dispatch({ changes: { from: 0, insert: 'x' } })
    await vi.advanceTimersByTimeAsync(1999)
    expect(calls('text_save')).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1)
    await eventually(() => expect(calls('text_save')).toHaveLength(1))
    vi.useRealTimers()

    settingsStore.settings.auto_save = 'focus'
    const untitled = newUntitled()
    edit(untitled, 'x')
    edit(tab, 'changed')
    tab.doc.readonly = true
    await autoSaveOnFocusLoss()
    expect(calls('text_save')).toHaveLength(1)
    tab.doc.readonly = false
    await autoSaveOnFocusLoss()
    expect(calls('text_save')).toHaveLength(2)
  })

  it('a tab switch fills the caret from the new tab and unloads idle tabs 1,500 ms later', async () => {
    fakeDisk({ '/w/a': 'one\ntwo\nthree', '/w/b': 'b' })
    const unloadIdleTabs = vi.fn()
    const stop = startEditTracking({ unloadIdleTabs })
    try {
      const a = await openText('/w/a')
      await openText('/w/b')
      vi.useFakeTimers()
      a.doc.state = a.doc.state!.update({ selection: { anchor: 5 } }).state
      activateTab(a.id)
      await nextTick()
      expect(caretInfo).toMatchObject({ line: 2, col: 2, lines: 3 })
      vi.advanceTimersByTime(1499)
      expect(unloadIdleTabs).not.toHaveBeenCalled()
      vi.advanceTimersByTime(1)
      expect(unloadIdleTabs).toHaveBeenCalledTimes(1)
    } finally {
      stop()
    }
  })

  it.each([
    [undefined, 2000],
    [0, 2000],
    [0.5, 1000],
    [7, 7000],
  ])('auto-save delay for %s is %i ms', (value, ms) => {
    expect(autoSaveDelayMs(value)).toBe(ms)
  })

  it.each([
    ['an end at a line start does not count that line', [[0, 4]], 1],
    ['two ranges on one line count it once', [[0, 1], [2, 3]], 1],
    ['overlapping ranges over lines', [[0, 6], [4, 9]], 3],
    ['empty ranges count nothing', [[1, 1]], 0],
  ])('selectedLines: %s', (_, ranges, count) => {
    const state = EditorState.create({
      doc: 'abc\ndef\nghi\n',
      extensions: EditorState.allowMultipleSelections.of(true),
      selection: EditorSelection.create(ranges.map(([from, to]) => EditorSelection.range(from, to))),
    })
    expect(selectedLines(state)).toBe(count)
  })
})

describe('waiting large-file recovery', () => {
  it.each([
    ['anyway', 'large_recover', 'L2'],
    ['discard', 'large_discard_recovery', 'L1'],
    ['later', null, 'L1'],
  ])('%s', async (answer, command, id) => {
    const t = transport()
    t.on('text_open', () => openedText(header('/w/big.sql', 'large')))
    t.on('large_open', () => ({ id: 'L1', path: '/w/big.sql', size: 1e9, encoding: 'utf-8', bom: false, pending: { rudi: 'recover.originalChanged', dir: '/r/1' } }))
    t.on('large_recover', () => ({ id: 'L2', path: '/w/big.sql', size: 1e9, encoding: 'utf-8', bom: false, pending: null }))
    t.on('large_discard_recovery', () => null)
    t.on('large_close', () => null)
    const stop = watchPendingRecovery()
    const tab = await openPath('/w/big.sql')
    expect(await answerNext(answer)).toBe(translate('dialog.recover.changedTitle'))
    await eventually(() => expect(tab).toMatchObject({ info: { id } }))
    stop()
    if (command) expect(calls(command)[0].body).toMatchObject({ dir: '/r/1' })
    if (answer === 'anyway') {
      expect(calls('large_recover')[0].body).toEqual({ dir: '/r/1', force: true })
      expect(calls('large_close').map((call) => call.body)).toEqual([{ id: 'L1', discard: false }])
    }
    expect(pendingRecovery.value).toBeNull()
  })
})

describe('projects', () => {
  it('opens a project file as the only project and asks before replacing it', async () => {
    const t = transport()
    const written: string[] = []
    t.on('text_open', () =>
      openedText(
        header('/p/site.uvo-code-project'),
        '{ // the site\n "folders": [{ "path": "src" }, "../shared", "/abs"], "settings": { "tab_size": 2 } }',
      ),
    )
    t.on('config_read', () => ({ path: '/cfg/projects.json', text: written.at(-1) ?? null }))
    t.on('config_write', ({ body }) => void written.push((body as { text: string }).text))
    t.on('tree_watch', () => null)
    const projectSettings = vi.spyOn(settingsStore, 'setProjectSettings')

    await openFolderAsk('/p/site.uvo-code-project')
    expect(workspace.folders).toEqual(['/p/src', '/shared', '/abs'])
    expect(projectSettings).toHaveBeenLastCalledWith({ tab_size: 2 })
    expect(projectTitle()).toBe('site')
    expect(calls('tree_watch').at(-1)!.body).toEqual({ roots: ['/p/src', '/shared', '/abs'] })
    expect(JSON.parse(written.at(-1)!).projects[0]).toMatchObject({ path: '/p/site.uvo-code-project' })

    await openFolderAsk('/p/site.uvo-code-project')
    expect(currentDialog.value).toBeNull()
    const asked = openFolderAsk('/other')
    await answerNext('replace')
    await asked
    expect(workspace.folders).toEqual(['/other'])
    expect(projectSettings).toHaveBeenLastCalledWith(null)
    expect(recentProjects.value.map((entry) => entry.path)).toEqual(['/other', '/p/site.uvo-code-project'])
    projectSettings.mockRestore()
  })
})

describe('after a save', () => {
  it('runs the steps in order and applies a saved settings.json, keeping the old settings on an error', async () => {
    fakeDisk({ '/cfg/settings.json': '{}', '/w/keybindings.json': '[]' })
    settingsStore.settingsPath.value = '/cfg/settings.json'
    const order: string[] = []
    const stop = onTabSaved(
      afterSaveEffects({
        saveSessionNow: () => order.push('session'),
        notifyDocumentSaved: () => order.push('servers'),
        addSaveToHistory: () => order.push('history'),
        scheduleGitRefresh: (ms) => order.push(`git ${ms}`),
        isThemeFile: () => false,
        loadKeybindings: () => order.push('keys'),
      }),
    )
    try {
      const tab = await openText('/cfg/settings.json')
      edit(tab, '{ "tab_size": 3 }')
      await saveTab(tab)
      expect(order).toEqual(['session', 'servers', 'history', 'git 300'])
      expect(settingsStore.settings.tab_size).toBe(3)
      edit(tab, '{ "tab_size": ')
      await saveTab(tab)
      expect(settingsStore.settings.tab_size).toBe(3)
      expect(toasts.some((toast) => toast.kind === 'error' && toast.text.startsWith(translate('settings.error', { detail: '' })))).toBe(true)
      const keys = await openText('/w/keybindings.json')
      edit(keys, '[{}]')
      await saveTab(keys)
      expect(order.at(-1)).toBe('keys')
    } finally {
      stop()
      settingsStore.applySettingsText('{}')
    }
  })
})

describe('reopenAs', () => {
  it('swaps a tab for the other editor in its place, refusing unsaved and oversized files', async () => {
    const t = transport()
    fakeDisk({ '/w/a': 'a', '/w/b': 'b' })
    t.on('large_open', () => ({ id: 'L9', path: '/w/b', size: 300 * 1048576, encoding: 'utf-8', bom: false }))
    t.on('large_close', () => null)
    await openText('/w/a')
    const b = await openText('/w/b')
    await openText('/w/a')
    edit(b, 'changed')
    expect(await reopenAs(b, 'large')).toBeUndefined()
    expect(toastTexts()).toContain(translate('large.reopenUnsaved'))
    edit(b, 'b')
    const large = await reopenAs(b, 'large')
    expect(workspace.groups[0].tabs.map((tab) => tab.kind)).toEqual(['text', 'large'])
    expect(currentTab()).toBe(large)
    expect(await reopenAs(large!, 'normal')).toBeUndefined()
    expect(toastTexts()).toContain(translate('large.reopenTooBig'))
  })
})

describe('dismissExternalChange', () => {
  it('turns the toast of a tab becoming current into the question', async () => {
    const disk = fakeDisk({ '/w/a': 'a', '/w/b': 'b' })
    const a = await openText('/w/a')
    await openText('/w/b')
    edit(a, 'mine')
    disk.change('/w/a', 'theirs')
    await checkExternalChanges()
    expect(toastTexts()).toContain(translate('external.toast', { name: 'a' }))
    dismissExternalChange(a.id)
    expect(toastTexts()).not.toContain(translate('external.toast', { name: 'a' }))
    await answerNext('reload')
    expect(a.doc.text()).toBe('theirs')
    expect(a.dirty).toBe(false)
  })
})
