// @vitest-environment happy-dom
import { forceParsing } from '@codemirror/language'
import { EditorView } from '@codemirror/view'
import { mount } from '@vue/test-utils'
import { beforeEach, describe, expect, it } from 'vitest'
import { markRaw, nextTick } from 'vue'

import Palette from '../commands/palette/Palette.vue'
import { closePalette, openPalette } from '../commands/palette/state'
import { currentGroup, groupViews, openPath, workspace, type TextTab } from '../workbench/model'
import { fakeDisk, resetModel } from '../workbench/model/testing'
import Breadcrumbs from '../workbench/views/Breadcrumbs.vue'
import { pathSegments } from './crumbs'

const SOURCE = `export class Cart {
  add(item) {
    return item
  }
}
function total() {}
`

const textTab = (doc: Partial<TextTab['doc']>, title = 'x'): TextTab =>
  ({ kind: 'text', title, doc: { path: null, remote: null, ...doc } }) as TextTab

describe('path segments', () => {
  it.each([
    { doc: { path: '/home/u/shop/src/cart.js' }, folders: ['/home/u/shop'], expected: ['shop', 'src', 'cart.js'] },
    { doc: { path: '/home/u/shop/src/cart.js' }, folders: ['/home/u/shop/'], expected: ['shop', 'src', 'cart.js'] },
    { doc: { path: '/home/u/shopping/a.js' }, folders: ['/home/u/shop'], expected: ['home', 'u', 'shopping', 'a.js'] },
    { doc: { remote: { connection: 'c1', name: 'web', color: null, path: '/var/www/i.php' } }, folders: [], expected: ['web', 'var', 'www', 'i.php'] },
    { doc: {}, folders: [], expected: ['Untitled-1'] },
  ])('$expected', ({ doc, folders, expected }) => {
    expect(pathSegments(textTab(doc, 'Untitled-1'), folders)).toEqual(expected)
  })
})

describe('the outline in the editor pane and the palette', () => {
  let tab: TextTab
  let view: EditorView

  beforeEach(async () => {
    resetModel()
    closePalette()
    fakeDisk({ '/p/src/cart.js': SOURCE })
    workspace.folders = ['/p']
    tab = (await openPath('/p/src/cart.js')) as TextTab
    view = new EditorView({ state: tab.doc.state!, parent: document.body })
    groupViews.set(currentGroup().id, view)
    await tab.doc.loadLanguage(view)
    // The whole text parsed now: the parser's time slices would otherwise stop short on a busy machine.
    forceParsing(view, view.state.doc.length, 10000)
    tab.doc.state = markRaw(view.state)
  })

  it('breadcrumbs show the path, then the symbols around the caret, and a click goes to one', async () => {
    const cursor = SOURCE.indexOf('return')
    currentGroup().cursor = cursor
    const w = mount(Breadcrumbs, { props: { tab, group: currentGroup() } })
    expect(w.findAll('.crumbs__segment').map((s) => s.text())).toEqual(['p', 'src', 'cart.js'])
    const crumbs = w.findAll('[data-test=crumb]')
    expect(crumbs.map((c) => c.text())).toEqual(['CCart', 'madd'])
    await crumbs[0].trigger('click')
    expect(view.state.selection.main.head).toBe(SOURCE.indexOf('Cart'))
    currentGroup().cursor = SOURCE.indexOf('total')
    await nextTick()
    expect(w.findAll('[data-test=crumb]').map((c) => c.text())).toEqual(['ftotal'])
    w.unmount()
  })

  it('the structure kind lists the outline, starts on the symbol around the caret and goes to the chosen one', async () => {
    view.dispatch({ selection: { anchor: SOURCE.indexOf('return') } })
    tab.doc.state = markRaw(view.state)
    openPalette('structure')
    const w = mount(Palette, { props: { kind: 'structure' }, attachTo: document.body })
    await nextTick()
    const rows = w.findAll('.item')
    expect(rows.map((r) => r.find('.item__label').text())).toEqual(['Cart', 'add', 'total'])
    expect(rows[1].find('.item__detail').text()).toBe('method')
    expect(w.find('.is-selected .item__label').text()).toBe('add')
    await w.find('input').setValue('tot')
    await w.find('input').trigger('keydown', { key: 'Enter' })
    await new Promise((resolve) => setTimeout(resolve))
    expect(view.state.selection.main.head).toBe(SOURCE.indexOf('total'))
    w.unmount()
  })
})
