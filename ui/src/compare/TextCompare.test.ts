// @vitest-environment happy-dom
import { EditorView } from '@codemirror/view'
import { mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest'

import { registerCommands, runCommand } from '../commands/registry'
import { allCommands } from '../commands/allCommands'
import {
  currentEditorView,
  currentTab,
  findTab,
  openPath,
  tabEditors,
  type CompareTab,
  type TextTab,
} from '../workbench/model'
import { answerNext, calls, fakeDisk, resetModel, transport } from '../workbench/model/testing'
import { openTextComparison, type TextSideSpec } from './store'
import TextCompare from './TextCompare.vue'

let wrapper: VueWrapper | null = null

beforeAll(() => registerCommands(allCommands()))

beforeEach(() => {
  resetModel()
  transport().on('diff_hunks', () => [])
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
})

async function until(test: () => boolean) {
  for (let i = 0; i < 200 && !test(); i++) await new Promise((resolve) => setTimeout(resolve, 0))
  expect(test()).toBe(true)
}

async function showComparison(left: TextSideSpec, right: TextSideSpec) {
  const tab = openTextComparison(left, right)
  wrapper = mount(TextCompare, { props: { tab, active: true }, attachTo: document.body })
  await until(() => tabEditors.has(tab.id))
  const side = (name: string) => EditorView.findFromDOM(wrapper!.get(`[data-test=compare-${name}] .cm-editor`).element as HTMLElement)!
  return { tab: currentTab() as CompareTab, left: side('left'), right: side('right') }
}

async function openDoc(path: string): Promise<TextTab> {
  const tab = (await openPath(path)) as TextTab
  expect(tab.kind).toBe('text')
  return tab
}

function type(view: EditorView, text: string) {
  view.dispatch({ changes: { from: 0, insert: text }, userEvent: 'input' })
}

describe('a text comparison as the active editor', () => {
  it('answers the left side first, then the side last focused; nothing once it is gone', async () => {
    fakeDisk({ '/w/a.txt': 'a\n', '/w/b.txt': 'b\n' })
    const { left, right } = await showComparison(
      { kind: 'file', path: '/w/a.txt', label: 'a.txt' },
      { kind: 'file', path: '/w/b.txt', label: 'b.txt' },
    )
    expect(currentEditorView()).toBe(left)
    right.focus()
    await until(() => currentEditorView() === right)
    left.focus()
    await until(() => currentEditorView() === left)
    wrapper!.unmount()
    wrapper = null
    expect(currentEditorView()).toBeUndefined()
  })

  it('starts on the right side when only that one can be edited', async () => {
    fakeDisk({ '/w/a.txt': 'a\n' })
    const doc = await openDoc('/w/a.txt')
    const { right } = await showComparison(
      { kind: 'text', text: 'saved\n', label: 'saved', language: null },
      { kind: 'doc', tabId: doc.id, label: doc.title },
    )
    expect(currentEditorView()).toBe(right)
  })

  it('runs the editor commands on the side it answers', async () => {
    fakeDisk({ '/w/a.txt': 'one\ntwo\n', '/w/b.txt': 'b\n' })
    const { left } = await showComparison(
      { kind: 'file', path: '/w/a.txt', label: 'a.txt' },
      { kind: 'file', path: '/w/b.txt', label: 'b.txt' },
    )
    expect(runCommand('editor.deleteLine')).toBe(true)
    await until(() => left.state.doc.toString() === 'two\n')
  })
})

describe('saving a text comparison', () => {
  // [left side, right side, what is written, the comparison tab marked unsaved before the save]
  const cases: [TextSideSpec['kind'], TextSideSpec['kind'], Record<string, string>, boolean][] = [
    ['doc', 'file', { '/w/a.txt': 'L a\n', '/w/b.txt': 'R b\n' }, true],
    ['file', 'file', { '/w/a.txt': 'L a\n', '/w/b.txt': 'R b\n' }, true],
    ['text', 'doc', { '/w/b.txt': 'R b\n' }, false],
    ['doc', 'text', { '/w/a.txt': 'L a\n' }, false],
  ]
  it.each(cases)('%s against %s saves what it edits', async (leftKind, rightKind, written, marked) => {
    const disk = fakeDisk({ '/w/a.txt': 'a\n', '/w/b.txt': 'b\n' })
    const spec = async (kind: TextSideSpec['kind'], path: string): Promise<TextSideSpec> => {
      if (kind === 'text') return { kind, text: 'fixed\n', label: 'fixed', language: null }
      if (kind === 'file') return { kind, path, label: path }
      const doc = await openDoc(path)
      return { kind, tabId: doc.id, label: doc.title }
    }
    const sides = [await spec(leftKind, '/w/a.txt'), await spec(rightKind, '/w/b.txt')]
    const docTabs = sides.map((side) => (side.kind === 'doc' ? (findTab(side.tabId) as TextTab) : null))
    const { tab, left, right } = await showComparison(sides[0], sides[1])
    // A fixed text is read-only; the other sides are typed into.
    for (const [view, kind, typed] of [[left, leftKind, 'L '], [right, rightKind, 'R ']] as const) {
      expect(view.state.readOnly).toBe(kind === 'text')
      if (kind !== 'text') type(view, typed)
    }
    expect(tab.dirty).toBe(marked)
    for (const doc of docTabs) if (doc) expect(doc.dirty).toBe(true)

    expect(runCommand('file.save')).toBe(true)
    await until(() => calls('text_save').length === Object.keys(written).length && !tab.dirty && docTabs.every((doc) => !doc?.dirty))
    for (const [path, text] of Object.entries({ '/w/a.txt': 'a\n', '/w/b.txt': 'b\n', ...written }))
      expect(disk.disk.get(path)!.text).toBe(text)
  })

  it('saves one side even when the other is not saved', async () => {
    const disk = fakeDisk({ '/w/a.txt': 'a\n', '/w/b.txt': 'b\n' })
    const { tab, left, right } = await showComparison(
      { kind: 'file', path: '/w/a.txt', label: 'a.txt' },
      { kind: 'file', path: '/w/b.txt', label: 'b.txt' },
    )
    type(left, 'L ')
    type(right, 'R ')
    disk.change('/w/a.txt', 'theirs\n')
    expect(runCommand('file.save')).toBe(true)
    await answerNext('cancel')
    await until(() => disk.disk.get('/w/b.txt')!.text === 'R b\n')
    expect(disk.disk.get('/w/a.txt')!.text).toBe('theirs\n')
    await until(() => tab.dirty)
  })
})
