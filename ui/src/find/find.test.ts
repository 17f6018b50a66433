// @vitest-environment happy-dom
import { mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { markRaw, nextTick } from 'vue'

import { EditorSelection, EditorState } from '@codemirror/state'
import { EditorView } from '@codemirror/view'

import { closePalette, openPalette, paletteState } from '../commands/palette/state'
import { getCommand, registerAllCommands, runCommand } from '../commands'
import { currentGroup, groupViews } from '../workbench/model'
import { registerFindCommands } from './commands'
import { toasts } from '../dialogs/toasts'
import { openPath, pendingReveal, workspace, type TextTab } from '../workbench/model'
import { answerNext, calls, fakeDisk, resetModel, transport } from '../workbench/model/testing'
import FindInFiles from './FindInFiles.vue'
import { replaceFoundMatches } from './replace'
import { cancelFind, findResultIndex, findResults, findState, resetFind, runFind, stepResult, type FindMatch } from './state'

const tick = () => new Promise((resolve) => setTimeout(resolve, 0))

// The back end's side of find: each call gets the next job id; the test pushes records on the
// channel of the job it names.
function fakeFind() {
  const jobs: { channel: number; seq: number; request: Record<string, unknown> }[] = []
  transport()
    .on('find_in_files', ({ body }) => {
      const { channel, request } = body as { channel: unknown; request: Record<string, unknown> }
      jobs.push({ channel: JSON.parse(JSON.stringify(channel)), seq: 0, request })
      return jobs.length
    })
    .on('find_cancel', () => null)
  return {
    jobs,
    send(job: number, message: unknown) {
      const entry = jobs[job - 1]
      transport().push({ channel: entry.channel, seq: entry.seq++, message })
    },
  }
}

const hit = (path: string, line: number, text = 'the word here', ranges: [number, number][] = [[4, 8]]): FindMatch => ({
  path,
  line,
  text,
  offset: 0,
  ranges,
})
const done = (files: number, lines: number, extra = {}) => ({ kind: 'done', files, lines, truncated: false, cancelled: false, ...extra })

beforeEach(() => {
  resetFind()
  resetModel()
  closePalette()
  Object.assign(findState, { pattern: '', regex: false, caseSensitive: false, wholeWord: false, masks: '', folder: null, replacement: '' })
  workspace.folders = ['/p']
})
afterEach(() => closePalette())

describe('the result stream', () => {
  it('builds the request from the form, keeps matches sorted as batches arrive, and ends with the counts', async () => {
    const find = fakeFind()
    Object.assign(findState, { pattern: 'word', wholeWord: true, masks: ' *.ts; *.js,, -*.min.js ' })
    await runFind()
    expect(find.jobs[0].request).toMatchObject({
      pattern: 'word',
      regex: false,
      caseSensitive: false,
      wholeWord: true,
      masks: ['*.ts', '*.js', '-*.min.js'],
      roots: ['/p'],
      maxResults: 5000,
    })
    expect(findResults.running).toBe(true)
    find.send(1, { kind: 'batch', matches: [hit('/p/b.ts', 3), hit('/p/b.ts', 1)] })
    expect(findResults.matches.map((m) => `${m.path}:${m.line}`)).toEqual(['/p/b.ts:1', '/p/b.ts:3'])
    find.send(1, { kind: 'batch', matches: [hit('/p/a.ts', 9), hit('/p/c.ts', 2)] })
    expect(findResults.matches.map((m) => `${m.path}:${m.line}`)).toEqual(['/p/a.ts:9', '/p/b.ts:1', '/p/b.ts:3', '/p/c.ts:2'])
    find.send(1, done(3, 4))
    expect(findResults).toMatchObject({ running: false, finished: true, files: 3, lines: 4, error: null })
  })

  it('keeps path-then-line order for batches in any order, a file split across batches or out of order', async () => {
    // A fixed pseudo-random walk: files finish in any order, some in pieces, some lines reversed.
    let seed = 7
    const next = (n: number) => ((seed = (seed * 1103515245 + 12345) % 2147483648) % n)
    const batches: FindMatch[][] = [[hit('/p/m.ts', 4), hit('/p/m.ts', 2)], [hit('/p/m.ts', 3), hit('/p/a.ts', 1)], [hit('/p/m.ts', 1)]]
    for (let b = 0; b < 30; b++) {
      const batch: FindMatch[] = []
      for (let f = next(4); f >= 0; f--) {
        const path = `/p/${String.fromCharCode(97 + next(26))}${b}.ts`
        for (let line = 1; line <= 1 + next(3); line++) batch.push(hit(path, line * 10 + next(5)))
      }
      batches.push(batch)
    }
    const find = fakeFind()
    findState.pattern = 'word'
    await runFind()
    for (const matches of batches) find.send(1, { kind: 'batch', matches })
    const key = (m: FindMatch) => `${m.path}:${m.line}`
    const all = batches.flat()
    const want = [...all].sort((a, b) => (a.path !== b.path ? (a.path < b.path ? -1 : 1) : a.line - b.line)).map(key)
    expect(findResults.matches.map(key)).toEqual(want)
  })

  it('cancels the job before a new one and drops what the old one still sends', async () => {
    const find = fakeFind()
    findState.pattern = 'a'
    await runFind()
    find.send(1, { kind: 'batch', matches: [hit('/p/old.ts', 1)] })
    findState.pattern = 'b'
    await runFind()
    await tick()
    expect(calls('find_cancel').map((c) => c.body)).toEqual([{ id: 1 }])
    find.send(1, { kind: 'batch', matches: [hit('/p/old.ts', 2)] })
    find.send(1, done(1, 2))
    expect(findResults.matches).toEqual([])
    expect(findResults.running).toBe(true)
    find.send(2, { kind: 'error', message: 'invalid pattern: boom' })
    expect(findResults).toMatchObject({ running: false, error: 'Invalid pattern: boom' })
  })

  it('sends nothing without a pattern or a folder', async () => {
    fakeFind()
    await runFind()
    findState.pattern = 'x'
    workspace.folders = []
    await runFind()
    expect(calls('find_in_files')).toEqual([])
    findState.folder = '/elsewhere'
    await runFind()
    expect((calls('find_in_files')[0].body as { request: { roots: string[] } }).request.roots).toEqual(['/elsewhere'])
  })

  it('cancels on request, also when the job id is not known yet, and keeps what arrived', async () => {
    const find = fakeFind()
    findState.pattern = 'a'
    const started = runFind()
    cancelFind() // before the id came back
    await started
    await tick()
    expect(calls('find_cancel').map((c) => c.body)).toEqual([{ id: 1 }])
    find.send(1, { kind: 'batch', matches: [hit('/p/a.ts', 1)] })
    find.send(1, done(1, 1, { cancelled: true }))
    expect(findResults).toMatchObject({ cancelled: true, running: false })
    expect(findResults.matches).toHaveLength(1)
  })
})

describe('moving through results', () => {
  it('wraps both ways and opens each match at its line and column', async () => {
    const find = fakeFind()
    fakeDisk({ '/p/a.ts': 'one\ntwo\n', '/p/b.ts': 'x\n' })
    await stepResult(1) // nothing to move over
    expect(calls('text_open')).toEqual([])
    findState.pattern = 'o'
    await runFind()
    find.send(1, { kind: 'batch', matches: [{ ...hit('/p/a.ts', 2, 'two', [[2, 3]]), offset: 5 }, hit('/p/b.ts', 1, 'x', [[0, 1]])] })
    await stepResult(-1)
    expect(findResultIndex.value).toBe(1)
    await stepResult(1)
    expect(findResultIndex.value).toBe(0)
    expect(pendingReveal.value).toMatchObject({ line: 2, col: 8 })
  })
})

describe('replace in files', () => {
  // The back end's side: the disk answer given, and each open text's matches of "word" as
  // the engine would report them.
  function fakeReplace(disk: { files: number; replacements: number; skipped: { path: string; reason: string }[] }, during?: () => void) {
    transport().on('replace_in_files', ({ body }) => {
      during?.()
      const open = ((body as { open: { path: string; text: string }[] | null }).open ?? []).map(({ path, text }) => ({
        path,
        changes: [...text.matchAll(/word/g)].map((m) => ({ from: m.index, to: m.index + 4, insert: 'term' })),
      }))
      return { ...disk, open }
    })
  }

  async function withResults(paths = ['/p/open.ts', '/p/disk.ts', '/p/gone.ts']): Promise<TextTab> {
    const find = fakeFind()
    fakeDisk({ '/p/open.ts': 'let word = word\n' })
    const tab = (await openPath('/p/open.ts')) as TextTab
    findState.pattern = 'word'
    await runFind()
    find.send(1, { kind: 'batch', matches: paths.map((path, i) => hit(path, i + 1, 'let word = word', [[4, 8], [11, 15]])) })
    find.send(1, done(3, 3))
    return tab
  }

  it('does nothing when the user says no', async () => {
    await withResults()
    fakeReplace({ files: 0, replacements: 0, skipped: [] })
    const asked = replaceFoundMatches('term')
    expect(await answerNext('cancel')).toBe('Replace in files?')
    expect(await asked).toBeNull()
    expect(calls('replace_in_files')).toEqual([])
  })

  it('sends open tabs to the back end with the files on disk and applies its changes in their editors', async () => {
    const tab = await withResults()
    fakeReplace({ files: 1, replacements: 1, skipped: [{ path: '/p/gone.ts', reason: 'is a folder' }] })
    const asked = replaceFoundMatches('term')
    await answerNext('replace')
    expect(await asked).toMatchObject({ files: 2, replacements: 3 })
    expect(calls('replace_in_files').map((c) => c.body)).toEqual([
      {
        paths: ['/p/disk.ts', '/p/gone.ts'],
        request: findResults.request ?? expect.anything(),
        replacement: 'term',
        open: [{ path: '/p/open.ts', text: 'let word = word\n' }],
      },
    ])
    expect(tab.doc.text()).toBe('let term = term\n')
    expect(tab.dirty).toBe(true)
    const texts = toasts.map((t) => t.text)
    expect(texts).toContain('Replaced 3 occurrences in 2 files.')
    expect(texts).toContain('1 files were left as they were: gone.ts (is a folder)')
  })

  it('tells paths apart by case: a match in /p/OPEN.ts is replaced on disk, never in the tab of /p/open.ts', async () => {
    const tab = await withResults(['/p/OPEN.ts'])
    fakeReplace({ files: 1, replacements: 2, skipped: [] })
    const asked = replaceFoundMatches('term')
    await answerNext('replace')
    expect(await asked).toMatchObject({ files: 1, replacements: 2 })
    expect(calls('replace_in_files').map((c) => c.body)).toMatchObject([{ paths: ['/p/OPEN.ts'], open: [] }])
    expect(tab.doc.text()).toBe('let word = word\n')
    expect(tab.dirty).toBe(false)
  })

  it('leaves a tab that was edited while the back end worked, and says so', async () => {
    const tab = await withResults(['/p/open.ts'])
    fakeReplace({ files: 0, replacements: 0, skipped: [] }, () => {
      const transaction = tab.doc.state!.update({ changes: { from: 0, insert: 'const ' } })
      tab.doc.state = markRaw(transaction.state)
    })
    const asked = replaceFoundMatches('term')
    await answerNext('replace')
    expect(await asked).toMatchObject({ files: 0, replacements: 0, skipped: [{ path: '/p/open.ts', reason: 'the text changed while replacing' }] })
    expect(tab.doc.text()).toBe('const let word = word\n')
  })

  it('leaves a tab and a file where the expression hit its limit, and names both in the summary', async () => {
    const tab = await withResults(['/p/open.ts', '/p/disk.ts'])
    const reason = 'the expression ran into its match limit'
    transport().on('replace_in_files', () => ({
      files: 0,
      replacements: 0,
      skipped: [
        { path: '/p/open.ts', reason },
        { path: '/p/disk.ts', reason },
      ],
      open: [],
    }))
    const asked = replaceFoundMatches('term')
    await answerNext('replace')
    expect(await asked).toMatchObject({ files: 0, replacements: 0, skipped: [{ path: '/p/open.ts' }, { path: '/p/disk.ts' }] })
    expect(tab.doc.text()).toBe('let word = word\n')
    expect(tab.dirty).toBe(false)
    const texts = toasts.map((t) => t.text)
    expect(texts).toContain('Replaced 0 occurrences in 0 files.')
    expect(texts).toContain(`2 files were left as they were: open.ts (${reason}), disk.ts (${reason})`)
  })

  it('changes nothing when the back end refuses the pattern', async () => {
    const tab = await withResults()
    transport().on('replace_in_files', () => {
      throw { rudi: 'search.pattern', message: 'missing closing parenthesis', detail: 'missing closing parenthesis' }
    })
    const asked = replaceFoundMatches('term')
    await answerNext('replace')
    expect(await asked).toBeNull()
    expect(tab.doc.text()).toBe('let word = word\n')
  })
})

describe('the commands', () => {
  it('open the panel with the selection as pattern, in the folder of the active file without a project', async () => {
    registerAllCommands()
    registerFindCommands()
    fakeFind()
    fakeDisk({ '/q/src/one.ts': 'pick me\nsecond\n' })
    workspace.folders = []
    const tab = (await openPath('/q/src/one.ts')) as TextTab
    const view = new EditorView({ state: tab.doc.state!, parent: document.body })
    groupViews.set(currentGroup().id, view)
    view.dispatch({ selection: EditorSelection.range(0, 4) })
    tab.doc.state = markRaw(view.state)
    expect(runCommand('find.inFiles')).toBe(true)
    expect(paletteState.value).toMatchObject({ kind: 'findInFiles', replace: false })
    expect(findState).toMatchObject({ pattern: 'pick', folder: '/q/src' })
    // A selection over a line break is no pattern; the replace command flips the open panel.
    view.dispatch({ selection: EditorSelection.range(0, 10) })
    tab.doc.state = markRaw(view.state)
    runCommand('find.replaceInFiles', { folder: '/q' })
    expect(paletteState.value).toMatchObject({ kind: 'findInFiles', replace: true })
    expect(findState).toMatchObject({ pattern: 'pick', folder: '/q' })
    expect(getCommand('find.nextResult')?.title()).toBe('Next find result')
    view.destroy()
    groupViews.clear()
  })
})

describe('the panel', () => {
  it('searches at once on Enter after typing, and draws a long list a part at a time', async () => {
    const find = fakeFind()
    findState.pattern = 'word'
    openPalette('findInFiles', 0, true)
    const wrapper = mount(FindInFiles, { attachTo: document.body })
    await tick()
    expect(find.jobs).toHaveLength(1)
    // Typing waits for a pause before it searches; Enter does not wait for it.
    await wrapper.find('[data-field="pattern"]').setValue('words')
    await tick()
    expect(find.jobs).toHaveLength(1)
    await wrapper.find('.fif').trigger('keydown', { key: 'Enter' })
    await tick()
    expect(find.jobs).toHaveLength(2)
    expect(paletteState.value).not.toBeNull()
    // 2,500 matches in one batch: the first rows at once, then the rest up to the 2,000 shown.
    find.send(2, { kind: 'batch', matches: Array.from({ length: 2500 }, (_, i) => hit('/p/a.ts', i + 1)) })
    await nextTick()
    const first = wrapper.findAll('.hit').length
    expect(first).toBeGreaterThan(0)
    expect(first).toBeLessThan(2000)
    // The rest follows frame by frame; the bound only catches a list that never grows.
    for (let i = 0; i < 500 && wrapper.findAll('.hit').length < 2000; i++) await new Promise((done) => setTimeout(done, 20))
    expect(wrapper.findAll('.hit')).toHaveLength(2000)
    wrapper.unmount()
  })

  it('draws the first rows of a long list in a frame of their own, and the rest after it', async () => {
    const frames: FrameRequestCallback[] = []
    vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => frames.push(callback))
    vi.stubGlobal('cancelAnimationFrame', () => undefined)
    try {
      const find = fakeFind()
      findState.pattern = 'word'
      openPalette('findInFiles', 0, false)
      const wrapper = mount(FindInFiles, { attachTo: document.body })
      await tick()
      find.send(1, { kind: 'batch', matches: Array.from({ length: 2500 }, (_, i) => hit('/p/a.ts', i + 1)) })
      await nextTick()
      const first = wrapper.findAll('.hit').length
      expect(first).toBeGreaterThan(0)
      expect(first).toBeLessThan(2000)
      // The frame draws what was taken; nothing is added to it in the frame.
      frames.splice(0).forEach((run) => run(0))
      await nextTick()
      expect(wrapper.findAll('.hit')).toHaveLength(first)
      await tick()
      await nextTick()
      expect(wrapper.findAll('.hit')).toHaveLength(2000)
      wrapper.unmount()
    } finally {
      vi.unstubAllGlobals()
    }
  })

  it('lists rows as they stream in, stops a search, and opens the chosen row', async () => {
    const find = fakeFind()
    fakeDisk({ '/p/a.ts': 'a\nthe word here\n' })
    findState.pattern = 'word'
    openPalette('findInFiles', 0, true)
    const wrapper = mount(FindInFiles, { attachTo: document.body })
    await tick()
    expect(wrapper.find('[data-field="replacement"]').exists()).toBe(true)
    expect(find.jobs).toHaveLength(1)
    find.send(1, { kind: 'batch', matches: [hit('/p/a.ts', 2)] })
    await nextTick()
    expect(wrapper.findAll('.hit')).toHaveLength(1)
    expect(wrapper.find('.hit__mark').text()).toBe('word')
    await wrapper.find('[data-action="stop"]').trigger('click')
    await tick()
    expect(calls('find_cancel')).toHaveLength(1)
    find.send(1, done(1, 1, { cancelled: true }))
    await nextTick()
    expect(wrapper.find('[data-test="fif-status"]').text()).toContain('Stopped')
    await wrapper.find('.fif').trigger('keydown', { key: 'ArrowDown' })
    await wrapper.find('.fif').trigger('keydown', { key: 'Enter' })
    await tick()
    await tick()
    expect(paletteState.value).toBeNull()
    expect(calls('text_open').map((c) => (c.body as { path: string }).path)).toEqual(['/p/a.ts'])
    expect(pendingReveal.value).toMatchObject({ line: 2, col: 5 })
    wrapper.unmount()
  })

  it('says which files the expression stopped in at its match limit, and how many', async () => {
    const find = fakeFind()
    Object.assign(findState, { pattern: '(a+)+$|word', regex: true })
    openPalette('findInFiles', 0, false)
    const wrapper = mount(FindInFiles, { attachTo: document.body })
    await tick()
    find.send(1, { kind: 'batch', matches: [hit('/p/a.ts', 2)], limited: ['/p/deep/slow.ts'] })
    find.send(1, { kind: 'batch', matches: [], limited: ['/p/other.ts'] })
    find.send(1, done(1, 1, { limited: 2 }))
    await nextTick()
    expect(findResults).toMatchObject({ limited: ['/p/deep/slow.ts', '/p/other.ts'], limitedFiles: 2 })
    const notes = wrapper.findAll('[data-test="fif-limit"]').map((n) => n.text())
    expect(notes).toEqual([
      'The expression ran into its match limit in 2 files: matches there may be missing.',
      'deep/slow.ts: searched only up to the match limit',
      'other.ts: searched only up to the match limit',
    ])
    // A search without limit hits shows no such note, and a new search clears the old ones.
    findState.pattern = 'word'
    await runFind()
    find.send(2, done(0, 0, { limited: 0 }))
    await nextTick()
    expect(wrapper.findAll('[data-test="fif-limit"]')).toHaveLength(0)
    wrapper.unmount()
  })

  it('shows with the results what the search could not look in, and never "None" alone for it', async () => {
    const find = fakeFind()
    findState.pattern = 'needle'
    openPalette('findInFiles', 0, false)
    const wrapper = mount(FindInFiles, { attachTo: document.body })
    await tick()
    find.send(1, { kind: 'batch', matches: [hit('/p/a.ts', 2)] })
    find.send(1, done(1, 1, {
      unsearched: [
        { root: 'ssh://c1/srv/app', count: 2, samples: ['grep: ./locked.txt: Permission denied', 'grep: ./sealed: Permission denied'] },
        { root: 'ssh://c1/srv/gone', error: 'not found', samples: [] },
      ],
    }))
    await nextTick()
    expect(findResults.matches).toHaveLength(1)
    const notes = () => wrapper.findAll('[data-test="fif-unsearched"]').map((n) => n.text())
    expect(notes()).toEqual([
      'ssh://c1/srv/app: 2 files or folders could not be searched; matches there may be missing.',
      'not searched: grep: ./locked.txt: Permission denied',
      'not searched: grep: ./sealed: Permission denied',
      'ssh://c1/srv/gone: not found; its files were not searched.',
    ])
    // Without a match the status does not say that there is none.
    await runFind()
    find.send(2, done(0, 0, { unsearched: [{ root: 'ssh://c1/srv/gone', error: 'not found', samples: [] }] }))
    await nextTick()
    expect(wrapper.find('[data-test="fif-status"]').text()).toContain('None where the search could look.')
    await runFind()
    find.send(3, done(0, 0))
    await nextTick()
    expect(notes()).toEqual([])
    wrapper.unmount()
  })
})
