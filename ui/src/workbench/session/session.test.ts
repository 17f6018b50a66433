// @vitest-environment happy-dom
import { history, redo, redoDepth, undo, undoDepth } from '@codemirror/commands'
import { EditorSelection, type EditorState, type TransactionSpec } from '@codemirror/state'
import { beforeEach, describe, expect, it, vi } from 'vitest'

import type { MemoryTransport } from '../../shell/memory'
import { eventually } from '../../testing'
import type { TextTab } from '../model/types'

// The editor's own set-up is not the subject here; its undo history is.
vi.mock('../model/editor-link', async (original) => ({
  ...(await original<typeof import('../model/editor-link')>()),
  baseExtensions: () => [history()],
}))

// The hot-exit commands of the back end, kept in memory across "restarts" of the page.
class FakeBackEnd {
  files = new Map<string, string>()
  sessions = new Map<string, unknown>()
  buffers = new Map<string, { snapshot: string | null; journal: string[]; history: string | null }>()
  failSessionWrite = false
  failSnapshots = false
  // Appends to this buffer fail, as when the program ends in the middle of a pass.
  failAppendsTo: string | null = null
  failSnapshotsTo: string | null = null
  undoWrites = 0
  keepOnly: string[][] = []
  history: { path: string; kind: string }[] = []

  private folder(id: string) {
    let folder = this.buffers.get(id)
    if (!folder) this.buffers.set(id, (folder = { snapshot: null, journal: [], history: null }))
    return folder
  }

  install(transport: MemoryTransport) {
    const args = (body: unknown) => body as Record<string, unknown>
    const raw = (call: { body: unknown; headers: Record<string, string> }) => ({
      id: call.headers['x-buffer'],
      text: new TextDecoder().decode(call.body as Uint8Array),
    })
    transport
      .on('text_open', ({ body }) => {
        const path = String(args(body).path)
        const text = this.files.get(path)
        if (text === undefined) throw { rudi: 'io', message: 'No such file or directory (os error 2)', detail: 'No such file or directory (os error 2)' }
        const header = new TextEncoder().encode(
          JSON.stringify({ kind: 'text', path, name: path.split('/').pop(), size: text.length, encoding: 'utf-8', bom: false, lineEnding: 'lf', lossy: false, readonly: false, fingerprint: { size: text.length, modified: null, fileId: null, samples: 0 } }),
        )
        const bytes = new TextEncoder().encode(text)
        const reply = new Uint8Array(4 + header.length + bytes.length)
        new DataView(reply.buffer).setUint32(0, header.length, true)
        reply.set(header, 4)
        reply.set(bytes, 4 + header.length)
        return reply
      })
      .on('session_read', ({ body }) => this.sessions.get(String(args(body).window)) ?? null)
      .on('session_write', ({ body }) => {
        if (this.failSessionWrite) throw { rudi: 'io', message: 'disk full', detail: 'disk full' }
        this.sessions.set(String(args(body).window), JSON.parse(JSON.stringify(args(body).session)))
        return null
      })
      .on('buffer_snapshot', (call) => {
        const { id, text } = raw(call)
        if (this.failSnapshots || this.failSnapshotsTo === id) throw { rudi: 'io', message: 'disk full', detail: 'disk full' }
        Object.assign(this.folder(id), { snapshot: text, journal: [] })
        return null
      })
      .on('buffer_append', ({ body }) => {
        const folder = this.buffers.get(String(args(body).id))
        if (this.failAppendsTo === args(body).id) throw { rudi: 'io', message: 'disk full', detail: 'disk full' }
        if (!folder?.snapshot && folder?.snapshot !== '') throw { rudi: 'buffer.noSnapshot', message: 'the buffer has no snapshot' }
        folder.journal.push(...(args(body).entries as string[]))
        return null
      })
      .on('buffer_read', ({ body }) => {
        const folder = this.buffers.get(String(args(body).id))
        return folder && folder.snapshot !== null ? { snapshot: folder.snapshot, journal: folder.journal } : null
      })
      .on('buffer_remove', ({ body }) => (this.buffers.delete(String(args(body).id)), null))
      .on('undo_write', (call) => {
        const { id, text } = raw(call)
        this.folder(id).history = text
        this.undoWrites += 1
        return null
      })
      .on('undo_read', ({ body }) => this.buffers.get(String(args(body).id))?.history ?? null)
      .on('buffers_keep_only', ({ body }) => (this.keepOnly.push(args(body).ids as string[]), 0))
      .on('history_add', ({ body }) => (this.history.push({ path: String(args(body).path), kind: String(args(body).kind) }), true))
      .on('tree_list', () => [])
  }
}

// A fresh page: every module loaded anew, talking to the same back end.
async function startPage(back: FakeBackEnd) {
  vi.resetModules()
  const { shell } = await import('../../shell')
  back.install(shell().transport as MemoryTransport)
  const session = await import('./index')
  const link = await import('./model-link')
  const ws = await import('../model/workspace')
  const dialogs = await import('../../dialogs/queue')
  const { settingsStore } = await import('../../settings')
  return { session, link, ws, dialogs, settingsStore }
}

type Page = Awaited<ReturnType<typeof startPage>>

function openTab(page: Page, path: string | null, group = 0): TextTab {
  const doc = page.link.unloadedDocument({
    path,
    remote: null,
    name: path ? path.split('/').pop()! : '',
    encoding: 'utf-8',
    bom: false,
    lineEnding: 'lf',
    fingerprint: null,
    readonly: false,
    language: 'plaintext',
    wrap: null,
    infoColumns: false,
  })
  const tab = page.link.restoredTextTab(doc, doc.name || 'Untitled 1', path ? null : 1, false, false)
  const g = page.ws.workspace.groups[group]
  g.tabs.push(tab)
  g.activeId = tab.id
  return page.ws.workspace.groups[group].tabs.at(-1) as TextTab
}

// Types into a document as its editor would: each change goes to the journal first.
function edit(page: Page, tab: TextTab, spec: TransactionSpec) {
  const tr = tab.doc.state!.update(spec)
  page.session.trackChange(tab.doc, tr.changes)
  tab.doc.state = tr.state
}

function command(page: Page, tab: TextTab, run: typeof undo) {
  run({
    state: tab.doc.state!,
    dispatch: (tr) => {
      page.session.trackChange(tab.doc, tr.changes)
      tab.doc.state = tr.state
    },
  })
}

const text = (state: EditorState | null) => state?.doc.toString()

// Each test loads the page's modules afresh (twice for a restart), which takes a while on a busy machine.
describe('the session record round trip', { timeout: 120_000 }, () => {
  let back: FakeBackEnd
  beforeEach(() => {
    back = new FakeBackEnd()
    back.files.set('/p/a.txt', 'alpha\nbeta\n')
    back.files.set('/p/b.txt', 'clean file\n')
  })

  it('brings back folders, layout, tabs, carets, unsaved text and undo history after a restart', async () => {
    const first = await startPage(back)
    await first.session.restoreSession(Promise.resolve(null))
    const { workspace } = first.ws
    first.link.model.setLayout('2')
    workspace.folders = ['/p']
    workspace.leftWidth = 420
    workspace.bottomTool = 'terminal'

    const clean = openTab(first, '/p/b.txt', 0)
    const edited = openTab(first, '/p/a.txt', 0)
    const untitled = openTab(first, null, 1)
    for (const tab of [clean, edited, untitled]) expect(await first.session.ensureLoaded(tab)).toBe(true)
    workspace.activeGroup = 1

    edit(first, edited, { changes: { from: 0, insert: 'ONE ' } })
    edit(first, untitled, { changes: { from: 0, insert: 'scratch\nnotes' } })
    expect(await first.session.saveSessionNow()).toBe(true)
    // Typing after the first pass goes to the journal, not into a new snapshot.
    edit(first, edited, { changes: { from: 10, to: 14, insert: 'BETA' }, selection: EditorSelection.cursor(14) })
    edit(first, edited, { changes: { from: 0, to: 4 } })
    command(first, edited, undo)
    expect(await first.session.saveSessionNow()).toBe(true)
    const bufferId = first.session.keptIds(edited.doc).buffer!
    expect(back.buffers.get(bufferId)!.journal.length).toBeGreaterThan(0)
    const typed = text(edited.doc.state)
    expect(typed).toBe('ONE alpha\nBETA\n')

    const second = await startPage(back)
    await second.session.restoreSession(second.session.sessionRestored() ? Promise.resolve(null) : Promise.resolve(back.sessions.get('main')))
    const ws2 = second.ws.workspace
    expect([ws2.layout, ws2.groups.length, ws2.folders, ws2.leftWidth, ws2.bottomTool, ws2.activeGroup]).toEqual(['2', 2, ['/p'], 420, 'terminal', 1])
    const [b, a] = ws2.groups[0].tabs as TextTab[]
    const [u] = ws2.groups[1].tabs as TextTab[]
    expect([b.title, a.title, u.untitledNumber]).toEqual(['b.txt', 'a.txt', 1])
    expect(ws2.groups[0].activeId).toBe(a.id)

    // The active tab of each group is loaded with its kept text, caret and history.
    expect(text(a.doc.state)).toBe(typed)
    expect(a.doc.saved).toBe('alpha\nbeta\n')
    expect(a.dirty).toBe(true)
    expect(a.doc.state!.selection.main.head).toBe(edited.doc.state!.selection.main.head)
    expect(undoDepth(a.doc.state!)).toBe(undoDepth(edited.doc.state!))
    command(second, a, redo)
    expect(text(a.doc.state)).toBe('alpha\nBETA\n')
    command(second, a, undo)
    command(second, a, undo)
    command(second, a, undo)
    expect(text(a.doc.state)).toBe('alpha\nbeta\n')
    expect(text(u.doc.state)).toBe('scratch\nnotes')

    // Other tabs load when first shown, from the file.
    expect(b.doc.loaded).toBe(false)
    expect(await second.session.ensureLoaded(b)).toBe(true)
    expect([text(b.doc.state), b.dirty]).toEqual(['clean file\n', false])

    // Only the ids the restored tabs name are kept.
    const named = [edited, untitled].flatMap((t) => Object.values(first.session.keptIds(t.doc)))
    expect(named.every((id) => typeof id === 'string')).toBe(true)
    expect(back.keepOnly.at(-1)!.sort()).toEqual(named.sort())
  })

  it('keeps the undo history whole once, then only what each pass changed in it', async () => {
    const first = await startPage(back)
    await first.session.restoreSession(Promise.resolve(null))
    const tab = openTab(first, '/p/a.txt')
    await first.session.ensureLoaded(tab)
    // Apart in time, so that each edit is an undo step of its own.
    const step = (from: number, insert: string) => {
      edit(first, tab, { changes: { from, insert }, userEvent: 'input.type', annotations: [] })
      vi.setSystemTime(Date.now() + 1000)
    }
    vi.useFakeTimers({ toFake: ['Date'] })
    try {
      for (let i = 0; i < 40; i++) step(0, `line ${i} of a long run of typing\n`)
      await first.session.saveSessionNow()
      const id = first.session.keptIds(tab.doc).history!
      const folder = back.buffers.get(id)!
      const whole = folder.snapshot!
      expect(JSON.parse(whole)).toMatchObject({ v: 2 })
      step(0, 'one more\n')
      await first.session.saveSessionNow()
      command(first, tab, undo)
      command(first, tab, undo)
      await first.session.saveSessionNow()
      // Unchanged: nothing is written.
      await first.session.saveSessionNow()
      expect([folder.snapshot, folder.journal.length, back.undoWrites]).toEqual([whole, 2, 0])
      for (const entry of folder.journal) expect(entry.length).toBeLessThan(whole.length / 5)
    } finally {
      vi.useRealTimers()
    }
    const typed = text(tab.doc.state)

    const second = await startPage(back)
    await second.session.restoreSession(Promise.resolve(back.sessions.get('main')))
    const restored = second.ws.workspace.groups[0].tabs[0] as TextTab
    expect(text(restored.doc.state)).toBe(typed)
    expect([undoDepth(restored.doc.state!), redoDepth(restored.doc.state!)]).toEqual([undoDepth(tab.doc.state!), redoDepth(tab.doc.state!)])
    command(second, restored, redo)
    command(second, restored, redo)
    expect(text(restored.doc.state)!.startsWith('one more\nline 39')).toBe(true)
    while (undoDepth(restored.doc.state!) > 0) command(second, restored, undo)
    expect(text(restored.doc.state)).toBe('alpha\nbeta\n')
  })

  it('brings back a history kept whole in one file by an earlier version', async () => {
    const first = await startPage(back)
    await first.session.restoreSession(Promise.resolve(null))
    const tab = openTab(first, '/p/a.txt')
    await first.session.ensureLoaded(tab)
    edit(first, tab, { changes: { from: 0, insert: 'old ' } })
    await first.session.saveSessionNow()
    // The same history as an earlier version wrote it: one whole file, no snapshot.
    const id = first.session.keptIds(tab.doc).history!
    const { historyText } = await import('./buffers')
    back.buffers.set(id, { snapshot: null, journal: [], history: historyText(tab.doc.state!) })

    const second = await startPage(back)
    await second.session.restoreSession(Promise.resolve(back.sessions.get('main')))
    const restored = second.ws.workspace.groups[0].tabs[0] as TextTab
    expect(undoDepth(restored.doc.state!)).toBe(1)
    command(second, restored, undo)
    expect(text(restored.doc.state)).toBe('alpha\nbeta\n')
    // Its next write is a snapshot under the same name.
    command(second, restored, redo)
    edit(second, restored, { changes: { from: 0, insert: 'new ' } })
    await second.session.saveSessionNow()
    expect(second.session.keptIds(restored.doc).history).toBe(id)
    expect(JSON.parse(back.buffers.get(id)!.snapshot!)).toMatchObject({ v: 2 })
  })

  it('keeps the history of the text on disk when a pass ends between the history and the text', async () => {
    const first = await startPage(back)
    await first.session.restoreSession(Promise.resolve(null))
    const tab = openTab(first, '/p/a.txt')
    await first.session.ensureLoaded(tab)
    edit(first, tab, { changes: { from: 0, insert: 'kept ' } })
    expect(await first.session.saveSessionNow()).toBe(true)
    edit(first, tab, { changes: { from: 5, insert: 'lost ' }, annotations: [] })
    const { buffer } = first.session.keptIds(tab.doc)
    back.failAppendsTo = buffer
    back.failSnapshots = true
    expect(await first.session.saveSessionNow()).toBe(false)

    const second = await startPage(back)
    await second.session.restoreSession(Promise.resolve(back.sessions.get('main')))
    const restored = second.ws.workspace.groups[0].tabs[0] as TextTab
    expect(text(restored.doc.state)).toBe('kept alpha\nbeta\n')
    expect(undoDepth(restored.doc.state!)).toBe(1)
    command(second, restored, undo)
    expect(text(restored.doc.state)).toBe('alpha\nbeta\n')
  })

  it('keeps a history that fits the text on disk wherever a pass replacing the kept history ends', async () => {
    // The first pass after a load replaces the history read back, the one after a failed write too.
    const cases: [string, 'text' | 'settle' | null, string][] = [
      ['before the text is written', 'text', 'kept alpha\nbeta\n'],
      ['after the text, before the history becomes a snapshot', 'settle', 'more kept alpha\nbeta\n'],
      ['not at all', null, 'more kept alpha\nbeta\n'],
    ]
    for (const [name, failing, onDisk] of cases) {
      back = new FakeBackEnd()
      back.files.set('/p/a.txt', 'alpha\nbeta\n')
      const first = await startPage(back)
      await first.session.restoreSession(Promise.resolve(null))
      const tab = openTab(first, '/p/a.txt')
      await first.session.ensureLoaded(tab)
      edit(first, tab, { changes: { from: 0, insert: 'kept ' } })
      expect(await first.session.saveSessionNow(), name).toBe(true)

      const second = await startPage(back)
      await second.session.restoreSession(Promise.resolve(back.sessions.get('main')))
      const loaded = second.ws.workspace.groups[0].tabs[0] as TextTab
      edit(second, loaded, { changes: { from: 0, insert: 'more ' }, annotations: [] })
      const { buffer, history } = second.session.keptIds(loaded.doc)
      if (failing === 'text') [back.failAppendsTo, back.failSnapshotsTo] = [buffer, buffer]
      if (failing === 'settle') back.failSnapshotsTo = history
      await second.session.saveSessionNow()
      // The window goes at once: nothing is written after this pass.
      if (failing === null) expect(back.buffers.get(history!)!.journal, name).toEqual([])

      const third = await startPage(back)
      await third.session.restoreSession(Promise.resolve(back.sessions.get('main')))
      const restored = third.ws.workspace.groups[0].tabs[0] as TextTab
      expect(text(restored.doc.state), name).toBe(onDisk)
      while (undoDepth(restored.doc.state!) > 0) command(third, restored, undo)
      expect(text(restored.doc.state), name).toBe('alpha\nbeta\n')
    }
  })

  it('keeps the history whole when an idle tab is written during a pass and undone meanwhile', async () => {
    const first = await startPage(back)
    await first.session.restoreSession(Promise.resolve(null))
    const tab = openTab(first, '/p/a.txt')
    await first.session.ensureLoaded(tab)
    openTab(first, '/p/b.txt')
    let before: EditorState | null = null
    vi.useFakeTimers({ toFake: ['Date'] })
    try {
      // Enough undo steps that the next one drops the oldest: the journal entry then moves its start.
      const step = (i: number) => {
        edit(first, tab, { changes: { from: 0, insert: `${i} ` }, userEvent: 'input.type', annotations: [] })
        vi.setSystemTime(Date.now() + 1000)
      }
      for (let i = 0; i < 120; i++) step(i)
      expect(await first.session.saveSessionNow()).toBe(true)
      step(120)
      const idle = first.session.unloadIdleTabs()
      for (let i = 0; i < 30; i++) command(first, tab, undo)
      before = tab.doc.state!
      await Promise.all([idle, first.session.saveSessionNow()])
    } finally {
      vi.useRealTimers()
    }
    // What undoing and redoing everything gives with the history as it stood.
    const all = (state: EditorState, run: typeof undo) => {
      while (run({ state, dispatch: (tr) => (state = tr.state) }));
      return text(state)
    }
    const expected = [text(before), all(before!, undo), all(before!, redo)]
    expect(tab.doc.loaded).toBe(false)
    expect(await first.session.ensureLoaded(tab)).toBe(true)
    const loaded = tab.doc.state!
    expect([text(loaded), all(loaded, undo), all(loaded, redo)]).toEqual(expected)
  })

  it('brings back comparison tabs and the folders expanded in the tree', async () => {
    const first = await startPage(back)
    await first.session.restoreSession(Promise.resolve(null))
    const { workspace } = first.ws
    workspace.folders = ['/p']
    const a = openTab(first, '/p/a.txt')
    const b = openTab(first, '/p/b.txt')
    const compare = (spec: Record<string, unknown>) =>
      workspace.groups[0].tabs.push({ kind: 'compare', id: first.ws.newTabId('compare'), title: 'c', dirty: false, preview: false, spec: spec as never })
    compare({ mode: 'text', left: { kind: 'text', text: 'saved', label: 'saved', language: null }, right: { kind: 'doc', tabId: a.id, label: 'a.txt' } })
    compare({ mode: 'text', left: { kind: 'doc', tabId: b.id, label: 'b.txt' }, right: { kind: 'file', path: '/p/x.txt', label: 'x.txt' } })
    compare({ mode: 'folders', left: '/p', right: '/q' })
    compare({ mode: 'text', left: { kind: 'text', text: 'x'.repeat(2 * 1024 * 1024), label: 'big', language: null }, right: { kind: 'doc', tabId: a.id, label: 'a.txt' } })
    const { trees } = await import('../../tree')
    for (const path of ['/p/src', '/p/src/deep', '/elsewhere']) trees.project.expanded.add(path)
    expect(await first.session.saveSessionNow()).toBe(true)
    // The tab a comparison shows is closed before the restart: its side falls back to the file.
    const kept = back.sessions.get('main') as { groups: { tabs: { kind: string; id: string }[] }[] }
    kept.groups[0].tabs = kept.groups[0].tabs.filter((t) => t.id !== b.id)

    const second = await startPage(back)
    await second.session.restoreSession(Promise.resolve(back.sessions.get('main')))
    const tabs = second.ws.workspace.groups[0].tabs
    const restoredA = tabs.find((t) => t.title === 'a.txt')!
    expect(tabs.filter((t) => t.kind === 'compare').map((t) => (t as { spec: unknown }).spec)).toEqual([
      { mode: 'text', left: { kind: 'text', text: 'saved', label: 'saved', language: null }, right: { kind: 'doc', tabId: restoredA.id, label: 'a.txt' } },
      { mode: 'text', left: { kind: 'file', path: '/p/b.txt', label: 'b.txt' }, right: { kind: 'file', path: '/p/x.txt', label: 'x.txt' } },
      { mode: 'folders', left: '/p', right: '/q' },
    ])
    const tree = (await import('../../tree')).trees.project
    expect([...tree.expanded].sort()).toEqual(['/p/src', '/p/src/deep'])
  })

  it('reopens large tabs without taking the place of the tab each group showed', async () => {
    const page = await startPage(back)
    const ws = page.ws.workspace
    page.link.model.openLarge = async (path: string, group: number) => {
      const tab = { kind: 'large', id: page.ws.newTabId('large'), title: path, dirty: false, preview: false, info: { path }, state: null, restore: null, initial: {} }
      ws.groups[group].tabs.push(tab as never)
      ws.groups[group].activeId = tab.id
      ws.activeGroup = group
      return ws.groups[group].tabs.at(-1)
    }
    const text = (id: string, path: string) => ({ kind: 'text', id, title: path.slice(3), path, name: path.slice(3) })
    page.link.model.setLayout('2')
    await page.session.restoreSession(
      Promise.resolve({
        version: 2,
        layout: '2',
        activeGroup: 1,
        groups: [
          { tabs: [text('t1', '/p/a.txt'), { kind: 'large', id: 'l1', path: '/p/one.log' }], active: 't1' },
          { tabs: [text('t2', '/p/b.txt'), { kind: 'large', id: 'l2', path: '/p/two.log' }], active: 'l2' },
        ],
      }),
    )
    const shown = ws.groups.map((g) => g.tabs.find((t) => t.id === g.activeId)?.title)
    expect([shown, ws.activeGroup]).toEqual([['a.txt', '/p/two.log'], 1])
  })

  it('keeps a journal only as far as it fits, and the history kept for the text that came back', async () => {
    const first = await startPage(back)
    await first.session.restoreSession(Promise.resolve(null))
    const tab = openTab(first, '/p/a.txt')
    await first.session.ensureLoaded(tab)
    edit(first, tab, { changes: { from: 0, insert: 'x' } })
    await first.session.saveSessionNow()
    edit(first, tab, { changes: { from: 1, insert: 'y' } })
    await first.session.saveSessionNow()
    const { buffer, history } = first.session.keptIds(tab.doc)
    // A damaged first entry: replay stops there. The history as the second pass left it fits
    // the typed text only; as the first pass left it, it fits the text that came back.
    back.buffers.get(buffer!)!.journal.unshift('not json')

    const second = await startPage(back)
    await second.session.restoreSession(Promise.resolve(back.sessions.get('main')))
    const restored = second.ws.workspace.groups[0].tabs[0] as TextTab
    expect(text(restored.doc.state)).toBe('xalpha\nbeta\n')
    expect(undoDepth(restored.doc.state!)).toBe(1)
    command(second, restored, undo)
    expect(text(restored.doc.state)).toBe('alpha\nbeta\n')
    command(second, restored, redo)
    // A history that fits nothing is removed.
    back.buffers.get(history!)!.journal = []
    back.buffers.get(history!)!.snapshot = back.buffers.get(history!)!.snapshot!.replace(/"hash":"[^"]*"/, '"hash":"other"')
    const third = await startPage(back)
    await third.session.restoreSession(Promise.resolve(back.sessions.get('main')))
    const again = third.ws.workspace.groups[0].tabs[0] as TextTab
    expect(undoDepth(again.doc.state!)).toBe(0)
    expect(back.buffers.has(history!)).toBe(false)
    // The next pass writes a whole snapshot rather than continuing the broken journal.
    edit(third, again, { changes: { from: 0, insert: 'z' } })
    await third.session.saveSessionNow()
    expect(back.buffers.get(buffer!)).toMatchObject({ snapshot: 'zxalpha\nbeta\n', journal: [] })
  })

  it('restores an unsaved tab whose file is gone, and drops the kept text of closed and saved tabs', async () => {
    const first = await startPage(back)
    await first.session.restoreSession(Promise.resolve(null))
    const stop = first.session.installSessionTriggers()
    const a = openTab(first, '/p/a.txt')
    const b = openTab(first, '/p/b.txt')
    await first.session.ensureLoaded(a)
    await first.session.ensureLoaded(b)
    edit(first, a, { changes: { from: 0, insert: 'kept ' } })
    edit(first, b, { changes: { from: 0, insert: 'gone ' } })
    await first.session.saveSessionNow()
    const closed = first.session.keptIds(b.doc).buffer!
    first.ws.workspace.groups[0].tabs.pop()
    await Promise.resolve()
    await eventually(() => expect(back.buffers.has(closed)).toBe(false))
    await first.session.saveSessionNow()
    stop()

    back.files.delete('/p/a.txt')
    const second = await startPage(back)
    await second.session.restoreSession(Promise.resolve(back.sessions.get('main')))
    const restored = second.ws.workspace.groups[0].tabs[0] as TextTab
    expect([text(restored.doc.state), restored.doc.missing, restored.dirty]).toEqual(['kept alpha\nbeta\n', true, true])

    // Back to the saved text: the buffer is no longer needed.
    back.files.set('/p/a.txt', 'kept alpha\nbeta\n')
    restored.doc.saved = 'kept alpha\nbeta\n'
    restored.doc.missing = false
    const id = second.session.keptIds(restored.doc).buffer!
    await second.session.saveSessionNow()
    expect(back.buffers.has(id)).toBe(false)
  })

  it('gives idle tabs their editor state back only once their text is kept', async () => {
    const page = await startPage(back)
    await page.session.restoreSession(Promise.resolve(null))
    const idle = openTab(page, '/p/a.txt')
    await page.session.ensureLoaded(idle)
    edit(page, idle, { changes: { from: 0, insert: 'idle ' }, selection: EditorSelection.cursor(3) })
    const shown = openTab(page, '/p/b.txt')
    await page.session.ensureLoaded(shown)

    back.failSnapshots = true
    await page.session.unloadIdleTabs()
    expect([idle.doc.loaded, shown.doc.loaded]).toEqual([true, true])

    back.failSnapshots = false
    await page.session.unloadIdleTabs()
    expect([idle.doc.loaded, shown.doc.loaded]).toEqual([false, true])
    expect(await page.session.ensureLoaded(idle)).toBe(true)
    expect([text(idle.doc.state), idle.doc.state!.selection.main.head, undoDepth(idle.doc.state!)]).toEqual(['idle alpha\nbeta\n', 3, 1])
  })

  it('never overwrites the session before it was restored, and a failed read prunes nothing', async () => {
    const page = await startPage(back)
    expect(await page.session.saveSessionNow()).toBe(false)
    expect(back.sessions.size).toBe(0)
    await page.session.restoreSession(Promise.reject({ rudi: 'io', message: 'bad', detail: 'bad bytes' }))
    expect(back.keepOnly).toEqual([])
    expect(await page.session.saveSessionNow()).toBe(true)
    expect(back.sessions.get('main')).toMatchObject({ version: 2, layout: '1' })
  })
})

describe('closing a window with unsaved text', { timeout: 120_000 }, () => {
  // `kept`: whether the unsaved text is on disk for the next start afterwards (null: not checked).
  const cases: { name: string; hotExit: boolean; fail: boolean; answer: string | null; closes: boolean; saved: number; kept?: boolean }[] = [
    { name: 'kept by the session: no question', hotExit: true, fail: false, answer: null, closes: true, saved: 0, kept: true },
    { name: 'session write failed, cancel', hotExit: true, fail: true, answer: 'cancel', closes: false, saved: 0 },
    { name: "session write failed, don't save", hotExit: true, fail: true, answer: 'dontSave', closes: true, saved: 0 },
    { name: 'session write failed, save', hotExit: true, fail: true, answer: 'save', closes: true, saved: 1 },
    // With hot exit off the close flow asked before: nothing unsaved is kept, nothing is asked.
    { name: 'hot exit off', hotExit: false, fail: false, answer: null, closes: true, saved: 0, kept: false },
  ]
  it.each(cases)('$name', async ({ hotExit, fail, answer, closes, saved, kept }) => {
    const back = new FakeBackEnd()
    back.files.set('/p/a.txt', 'alpha\n')
    const page = await startPage(back)
    page.settingsStore.previewSettings({ hot_exit: hotExit })
    await page.session.restoreSession(Promise.resolve(null))
    const tab = openTab(page, '/p/a.txt')
    await page.session.ensureLoaded(tab)
    edit(page, tab, { changes: { from: 0, insert: '!' } })
    await page.session.saveSessionNow()
    back.failSessionWrite = fail
    back.failSnapshots = fail
    const saves: TextTab[] = []
    page.link.model.saveTab = async (t) => (saves.push(t), true)
    const closing = page.session.prepareClose()
    if (answer) {
      await eventually(() => expect(page.dialogs.currentDialog.value).not.toBeNull())
      page.dialogs.answerDialog(answer)
    }
    expect(await closing).toBe(closes)
    expect(saves.length).toBe(saved)
    if (kept !== undefined) expect([...back.buffers.values()].some((b) => b.snapshot?.startsWith('!'))).toBe(kept)
  })
})

describe('local history', { timeout: 120_000 }, () => {
  it('stores saved local files, and changed unsaved ones every five minutes, once per change', async () => {
    const back = new FakeBackEnd()
    back.files.set('/p/a.txt', 'alpha\n')
    const page = await startPage(back)
    await page.session.restoreSession(Promise.resolve(null))
    const tab = openTab(page, '/p/a.txt')
    await page.session.ensureLoaded(tab)
    await page.session.addSaveToHistory(tab)
    await page.session.addAutoVersions()
    edit(page, tab, { changes: { from: 0, insert: '!' } })
    await page.session.addAutoVersions()
    await page.session.addAutoVersions()
    page.settingsStore.previewSettings({ local_history: false })
    await page.session.addSaveToHistory(tab)
    expect(back.history).toEqual([
      { path: '/p/a.txt', kind: 'save' },
      { path: '/p/a.txt', kind: 'auto' },
    ])
  })
})
