// @vitest-environment happy-dom
import { beforeEach, describe, expect, it, vi } from 'vitest'

const compared: [string, string][] = []
vi.mock('../../compare/store', () => ({
  compareTabs: (left: { title: string }, right: { title: string }) => void compared.push([left.title, right.title]),
  compareTabWithFile: () => undefined,
}))

import { newUntitled, setLayout, workspace, type EditorGroup, type Tab } from '../model'
import { resetModel } from '../model/testing'
import type { MenuItem } from './menu'
import { tabMenuItems } from './tabMenu'

function titled(names: string[], group = 0): Tab[] {
  return names.map((name) => {
    const tab = newUntitled(group)
    tab.title = name
    return tab
  })
}

type Entry = { label: string; disabled?: boolean; run?: () => unknown; submenu?: Entry[] }
const isSeparator = (item: MenuItem) => 'separator' in item

// The entries between the two separators that follow "Close all".
function comparison(items: MenuItem[]): Entry[] {
  const first = items.findIndex(isSeparator)
  const second = items.findIndex((item, i) => i > first && isSeparator(item))
  return items.slice(first + 1, second) as unknown as Entry[]
}

function run(item: Entry | undefined): void {
  void item?.run?.()
}

describe('comparison entries of the tab menu', () => {
  beforeEach(() => {
    resetModel()
    compared.length = 0
  })

  it('offers only "Compare selected" on a marked pair, the active tab left when one is marked', () => {
    const [a, b, c] = titled(['a', 'b', 'c'])
    const group: EditorGroup = workspace.groups[0]
    group.activeId = a.id
    // [marks, right-clicked tab, expected labels, expected pair when run]
    const cases: [string[], Tab, string[], [string, string] | null][] = [
      [[b.id, c.id], c, ['Compare selected'], ['b', 'c']],
      [[c.id], c, ['Compare selected'], ['a', 'c']],
      [[b.id, c.id], a, ['Compare'], null],
    ]
    for (const [marks, tab, labels, pair] of cases) {
      compared.length = 0
      let cleared = false
      const entries = comparison(tabMenuItems(tab, group, 0, marks, () => (cleared = true)))
      expect(entries.map((item) => item.label)).toEqual(labels)
      run(entries[0])
      expect(compared[0] ?? null).toEqual(pair)
      expect(cleared).toBe(pair !== null)
    }
  })

  it('compares with the visible tab of each group and with the neighbours', () => {
    setLayout('2')
    const [a, b] = titled(['a', 'b'])
    const [other] = titled(['other'], 1)
    workspace.groups[0].activeId = a.id
    workspace.groups[1].activeId = other.id
    const entries = comparison(tabMenuItems(b, workspace.groups[0], 0))
    expect(entries.map((item) => item.label)).toEqual(['Compare with a', 'Compare with other', 'Compare'])
    run(entries[1])
    const sub = entries[2].submenu ?? []
    expect(sub.map((item) => [item.label, !!item.disabled])).toEqual([
      ['Compare with the tab to the right', true],
      ['Compare with the tab to the left', false],
      ['Compare with file…', false],
    ])
    run(sub[1])
    expect(compared).toEqual([['other', 'b'], ['a', 'b']])
  })
})
