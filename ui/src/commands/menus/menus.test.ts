// @vitest-environment happy-dom
import { mount } from '@vue/test-utils'
import { beforeAll, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'

import { registerAllCommands } from '..'
import { recentFiles } from '../../workbench/model'
import { appMenu } from './appMenu'
import MenuList from './MenuList.vue'
import { commandItem, isEntry, placeContextMenu, placeSubmenu, tidyMenuItems, type MenuEntry, type MenuItem } from './menu'
import { recentFileLabel } from './recent'

const S: MenuItem = { separator: true }
const e = (label: string, extra: Partial<MenuEntry> = {}): MenuEntry => ({ label, ...extra })

describe('menu items', () => {
  it.each([
    [[S, e('A'), S, S, e('B'), S], ['A', '|', 'B']],
    [[e('A'), S, e('x', { hidden: true }), S, e('B')], ['A', '|', 'B']],
    [[e('A'), e('gone', { unregistered: true }), S], ['A']],
    [[S, S], []],
  ])('tidies %#', (items, expected) => {
    expect(tidyMenuItems(items as MenuItem[]).map((i) => (isEntry(i) ? i.label : '|'))).toEqual(expected)
  })

  it.each([
    // pointer, menu size, window: where it goes
    [[100, 100], [200, 300], [1000, 800], { left: 100, top: 100, maxHeight: null }],
    [[990, 790], [200, 300], [1000, 800], { left: 790, top: 490, maxHeight: null }],
    [[500, 100], [200, 900], [1000, 800], { left: 500, top: 4, maxHeight: 792 }],
    [[50, 200], [200, 300], [1000, 400], { left: 50, top: 96, maxHeight: null }],
  ])('a context menu at %j sized %j in %j', ([x, y], [w, h], [W, H], expected) => {
    expect(placeContextMenu(x, y, w, h, W, H)).toEqual(expected)
  })

  it('opens a submenu to the left when it would pass the right edge, and up at the bottom', () => {
    expect(placeSubmenu({ left: 700, right: 900, top: 100 }, 200, 100, 1000, 800)).toEqual({ left: 500, top: 94 })
    expect(placeSubmenu({ left: 0, right: 200, top: 700 }, 200, 300, 1000, 800)).toEqual({ left: 200, top: 496 })
  })

  it.each([
    ['C:\\work\\site\\src\\Models\\User.php', 'User.php  —  …/src/Models'],
    ['ssh://web/srv/site/index.php', 'index.php  —  web: srv/site'],
    ['C:\\a.txt', 'a.txt  —  C:'],
    ['/home/me/notes.md', 'notes.md  —  home/me'],
  ])('recent file %s is labelled %s', (path, label) => {
    expect(recentFileLabel(path)).toBe(label)
  })
})

describe('menus drawn', () => {
  beforeAll(() => registerAllCommands())

  it('a disabled entry or one with a submenu does not close the menu; an entry does and runs', async () => {
    const run = vi.fn()
    const w = mount(MenuList, { props: { items: [e('off', { disabled: true, run }), e('more', { submenu: [e('inner', { run })] }), e('go', { run })] } })
    const rows = w.findAll('.menu__item')
    await rows[0].trigger('click')
    await rows[1].trigger('click')
    expect(w.emitted('done')).toBeUndefined()
    await rows[1].trigger('mouseenter')
    await nextTick()
    await w.findAll('.menu--sub .menu__item')[0].trigger('click')
    expect(w.emitted('done')).toHaveLength(1)
    await rows[2].trigger('click')
    expect(run).toHaveBeenCalledTimes(2)
  })

  it('the application menu has its ten entries, unknown commands left out, recent files listed', () => {
    expect(commandItem('no.such.command').unregistered).toBe(true)
    recentFiles.value = ['/p/a.txt']
    const menu = appMenu()
    expect(menu).toHaveLength(10)
    const file = menu[0].submenu!
    const recent = file.find((i) => isEntry(i) && i.label === 'Recent files') as MenuEntry
    expect(recent.submenu!.map((i) => (isEntry(i) ? i.label : '|'))).toEqual(['a.txt  —  p', '|', 'Clear the list'])
    for (const top of menu) {
      const items = top.submenu!
      expect(items.length === 0 || (!('separator' in items[0]) && !('separator' in items[items.length - 1]))).toBe(true)
    }
  })
})
