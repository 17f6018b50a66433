// @vitest-environment happy-dom
import { beforeEach, describe, expect, it } from 'vitest'
import { toasts } from '../dialogs/toasts'
import { currentTab, openPath, type CompareTab, type TextHeader } from '../workbench/model'
import { fakeDisk, header, openedText, resetModel, transport } from '../workbench/model/testing'
import { paletteState } from '../commands/palette/state'
import { compareTabWithFile, compareWithHead, openFileComparison, openedSides, specOf } from './store'

function answerKinds(kinds: Record<string, TextHeader['kind']>) {
  transport().on('text_open', ({ body }) => {
    const path = (body as { path: string }).path
    return openedText(header(path, kinds[path]), kinds[path] === 'text' ? 'text of ' + path : '')
  })
}

describe('opening comparisons', () => {
  beforeEach(() => resetModel())

  it('compares two files as texts, as large files, or not at all for a binary one', async () => {
    // [kinds of /a and /b, expected mode or null]
    const cases: [TextHeader['kind'], TextHeader['kind'], string | null][] = [
      ['text', 'text', 'text'],
      ['text', 'large', 'large'],
      ['large', 'binary', 'large'],
      ['binary', 'text', null],
    ]
    for (const [a, b, mode] of cases) {
      resetModel()
      answerKinds({ '/a': a, '/b': b })
      const tab = await openFileComparison('/a', '/b')
      expect(tab ? specOf(tab).mode : null).toBe(mode)
      if (mode === null) expect(toasts.at(-1)?.text).toBe('a is not a text file and cannot be compared.')
      if (mode === 'text') {
        expect(specOf(tab!)).toMatchObject({ left: { kind: 'file', path: '/a' }, right: { kind: 'file', path: '/b' } })
        expect(openedSides.get(tab!.id)?.right?.text).toBe('text of /b')
        expect(tab!.title).toBe('a ↔ b')
      }
    }
  })

  it('compares a file open in a loaded tab as that tab’s text', async () => {
    fakeDisk({ '/p/open.txt': 'mine\n', '/p/other.txt': 'theirs\n' })
    const opened = await openPath('/p/open.txt')
    const tab = (await openFileComparison('/p/open.txt', '/p/other.txt')) as CompareTab
    expect(specOf(tab)).toMatchObject({
      left: { kind: 'doc', tabId: opened!.id, label: 'open.txt' },
      right: { kind: 'file', path: '/p/other.txt' },
    })
    expect(currentTab()).toBe(tab)
  })

  it('compares a tab with the file or tab chosen in the palette', async () => {
    fakeDisk({ '/p/mine.txt': 'a\n', '/p/chosen.txt': 'b\n', '/p/open.txt': 'c\n' })
    const mine = (await openPath('/p/mine.txt'))!
    const open = (await openPath('/p/open.txt'))!
    for (const [chosen, right] of [
      [{ path: '/p/chosen.txt', tabId: null }, { kind: 'file', path: '/p/chosen.txt' }],
      [{ path: '/p/open.txt', tabId: open.id }, { kind: 'doc', tabId: open.id }],
    ] as const) {
      compareTabWithFile(mine)
      expect(paletteState.value?.kind).toBe('files')
      paletteState.value!.pick!({ ...chosen })
      await new Promise((resolve) => setTimeout(resolve, 0))
      const tab = currentTab() as CompareTab
      expect(specOf(tab)).toMatchObject({ left: { kind: 'doc', tabId: mine.id }, right })
    }
  })

  it('compares a tab with its last commit, or says there is none', async () => {
    fakeDisk({ '/r/f.txt': 'now\n' })
    const file = (await openPath('/r/f.txt'))!
    for (const [head, expected] of [
      [null, null],
      ['then\n', { kind: 'text', text: 'then\n', label: 'f.txt (last commit)' }],
    ] as const) {
      transport().on('git_head_text', () => head)
      const tab = await compareWithHead(file as never)
      if (expected === null) {
        expect(tab).toBeUndefined()
        expect(toasts.at(-1)?.text).toBe('f.txt has no version in the last commit.')
      } else expect(specOf(tab!)).toMatchObject({ left: expected, right: { kind: 'doc', tabId: file.id } })
    }
  })
})
