// @vitest-environment happy-dom
import { mount } from '@vue/test-utils'
import { beforeEach, describe, expect, it } from 'vitest'
import { nextTick } from 'vue'

import { eventually } from '../../testing'
import { newUntitled, openPath, recentFiles, currentTab, workspace } from '../../workbench/model'
import { calls, fakeDisk, resetModel, transport } from '../../workbench/model/testing'
import { exactLabelsFirst, fuzzyMatch, markedRuns, parseLineTarget, rankItems, wrapIndex } from './fuzzy'
import { hitItems, recentItems } from './items'
import Palette from './Palette.vue'
import { closePalette, openPalette, paletteState } from './state'

describe('fuzzy match', () => {
  it.each([
    ['fb', 'FooBar', 13.88, [0, 3]],
    ['ob', 'FooBar', 17.78, [1, 3]],
    ['sav', 'Save All', 26.84, [0, 1, 2]],
    ['gtf', 'goto-file', 14.82, [0, 2, 5]],
    ['', 'anything', 0, []],
  ] as const)('%s against %s scores %d', (query, text, score, marks) => {
    const m = fuzzyMatch(query, text)
    expect(m?.score).toBeCloseTo(score, 6)
    expect(m?.marks).toEqual(marks)
  })

  it('is no match when the query is not a subsequence', () => {
    expect(fuzzyMatch('xyz', 'abc')).toBeNull()
  })

  it('ranks by score with tabs first on ties, matching the detail when the label does not', () => {
    const items: { kind: string; label: string; detail: string; marks?: number[] | null }[] = [
      { kind: 'file', label: 'main.ts', detail: 'src/main.ts' },
      { kind: 'tab', label: 'main.ts', detail: 'other/main.ts' },
      { kind: 'file', label: 'index.ts', detail: 'src/maintenance/index.ts' },
      { kind: 'file', label: 'zzz', detail: 'none' },
    ]
    const ranked = rankItems(items, 'main')
    expect(ranked.map((r) => `${r.kind}:${r.detail}`)).toEqual(['tab:other/main.ts', 'file:src/main.ts', 'file:src/maintenance/index.ts'])
    expect(ranked[2].marks).toBeNull()
    expect(rankItems(items, '  ', 2)).toEqual(items.slice(0, 2))
  })

  it('puts an exact file name before an open tab whose name only starts with it', () => {
    const items = [
      { kind: 'tab', label: 'messy.json', detail: 'messy.json' },
      { kind: 'file', label: 'messy.js', detail: 'lib/messy.js' },
      { kind: 'recent', label: 'Messy.js', detail: 'Messy.js' },
    ]
    expect(rankItems(items, 'messy.js').map((r) => r.detail)).toEqual(['lib/messy.js', 'messy.json', 'Messy.js'])
    // Index hits come after the ranked tabs; the exact one still leads the combined list.
    const hits = [{ kind: 'file', label: 'messy.js', detail: 'src/messy.js' }]
    expect(exactLabelsFirst([...rankItems(items.slice(0, 1), 'messy.js'), ...hits], ' messy.js ').map((r) => r.detail)).toEqual(['src/messy.js', 'messy.json'])
  })

  it.each([
    ['12:5', { line: 12, col: 5 }],
    ['12,5', { line: 12, col: 5 }],
    [' 12 ', { line: 12, col: null }],
    ['0', { line: 0, col: null }],
    ['x12', null],
  ] as const)('go-to-line text %j', (text, target) => {
    expect(parseLineTarget(text)).toEqual(target)
  })

  it('wraps the selection and groups marked runs', () => {
    expect(wrapIndex(0, -10, 3)).toBe(2)
    expect(wrapIndex(2, 1, 3)).toBe(0)
    expect(wrapIndex(0, 1, 0)).toBe(0)
    expect(markedRuns('FooBar', [0, 1, 3])).toEqual([
      { text: 'Fo', marked: true },
      { text: 'o', marked: false },
      { text: 'B', marked: true },
      { text: 'ar', marked: false },
    ])
  })
})

describe('palette state and rows', () => {
  beforeEach(() => {
    resetModel()
    closePalette()
  })

  it('asking for the open kind again keeps it and counts', () => {
    openPalette('switcher', 1)
    const again = openPalette('switcher', -1)
    expect(again).toMatchObject({ kind: 'switcher', step: -1, again: 1 })
    expect(openPalette('files')).toMatchObject({ kind: 'files', again: 0 })
  })

  it('never lists an open file twice, and shifts index marks onto the file name', async () => {
    fakeDisk({ '/p/a.txt': 'a', '/p/b.txt': 'b' })
    workspace.folders = ['/p']
    await openPath('/p/a.txt')
    recentFiles.value = ['/p/a.txt', '/p/b.txt']
    expect(recentItems(false).map((i) => i.path)).toEqual(['/p/b.txt'])
    const hits = hitItems(
      [
        { path: '/p/a.txt', score: 9, indices: [3] },
        { path: '/p/sub/b.txt', score: 5, indices: [1, 7, 8] },
      ],
      ['/p'],
    )
    expect(hits.map((h) => [h.detail, h.marks])).toEqual([['sub/b.txt', [0, 1]]])
  })

  it('the tab switcher preselects the tab used before and switches on releasing Ctrl', async () => {
    newUntitled()
    const first = currentTab()!.id
    newUntitled()
    const second = currentTab()!.id
    expect(second).not.toBe(first)
    openPalette('switcher', 1)
    const w = mount(Palette, { props: { kind: 'switcher' }, attachTo: document.body })
    await nextTick()
    expect(w.find('.is-selected').text()).toContain(workspace.groups[0].tabs.find((t) => t.id === first)!.title)
    window.dispatchEvent(new KeyboardEvent('keyup', { key: 'Control' }))
    await new Promise((resolve) => setTimeout(resolve))
    expect(currentTab()!.id).toBe(first)
    expect(paletteState.value).toBeNull()
    w.unmount()
  })

  it('without a project folder the file kinds never ask the index', async () => {
    openPalette('files')
    const w = mount(Palette, { props: { kind: 'files' }, attachTo: document.body })
    await w.find('input').setValue('main')
    await new Promise((resolve) => setTimeout(resolve, 60))
    expect(calls('files_query')).toHaveLength(0)
    expect(w.text()).toContain('Nothing found.')
    w.unmount()
  })

  it('with a folder, a missing index is built once and asked again', async () => {
    workspace.folders = ['/p']
    let built = false
    transport().on('files_query', () => (built ? [{ path: '/p/src/main.ts', score: 3, indices: [7] }] : null))
    transport().on('files_index', () => {
      built = true
      return null
    })
    openPalette('files')
    const w = mount(Palette, { props: { kind: 'files' }, attachTo: document.body })
    await w.find('input').setValue('main')
    await new Promise((resolve) => setTimeout(resolve, 80))
    expect(calls('files_index')).toHaveLength(1)
    expect(w.find('.item').text()).toContain('main.ts')
    w.unmount()
  })

  it('says it is still looking while the index is built, and says so when the index cannot be had', async () => {
    workspace.folders = ['/p']
    let build = () => {}
    transport().on('files_query', () => null)
    transport().on('files_index', () => new Promise((resolve) => (build = () => resolve(1))))
    openPalette('files')
    const w = mount(Palette, { props: { kind: 'files' }, attachTo: document.body })
    await w.find('input').setValue('main')
    await new Promise((resolve) => setTimeout(resolve, 80))
    expect(calls('files_index')).toHaveLength(1)
    expect(w.text()).toContain('Looking through the files…')
    expect(w.text()).not.toContain('Nothing found.')
    // Every build is dropped before its query (the files keep changing): no answer about them.
    for (let builds = 2; builds <= 3; builds++) {
      build()
      await eventually(() => expect(calls('files_index')).toHaveLength(builds))
    }
    build()
    await eventually(() => expect(w.text()).toContain("The list of the project's files is not ready yet"))
    expect(w.text()).not.toContain('Nothing found.')
    w.unmount()
  })
})

describe('palette commands', () => {
  it('take over the openers by id and keep their titles', async () => {
    const { registerAllCommands, getCommand, runCommand } = await import('..')
    const { registerPaletteCommands } = await import('./commands')
    registerAllCommands()
    const title = getCommand('navigate.gotoFile')!.title()
    registerPaletteCommands()
    expect(getCommand('navigate.gotoFile')!.title()).toBe(title)
    closePalette()
    expect(runCommand('navigate.gotoFile')).toBe(true)
    expect(paletteState.value?.kind).toBe('files')
    runCommand('tabs.switcherBack')
    expect(paletteState.value).toMatchObject({ kind: 'switcher', step: -1 })
    // Without a text editor the file's structure has nothing to list and does not open.
    closePalette()
    runCommand('navigate.fileStructure')
    expect(paletteState.value).toBeNull()
  })
})
