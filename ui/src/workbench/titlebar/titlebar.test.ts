// @vitest-environment happy-dom
import { mount } from '@vue/test-utils'
import { beforeAll, describe, expect, it } from 'vitest'
import { nextTick } from 'vue'

import { registerAllCommands } from '../../commands'
import { workspace } from '../model'
import TitleBar from './TitleBar.vue'

describe('title bar', () => {
  beforeAll(() => registerAllCommands())

  it('in focus mode keeps only the menu, the name, the file and the focus and search buttons', async () => {
    workspace.focusMode = false
    const w = mount(TitleBar)
    expect(w.find('.tb-widget').exists()).toBe(true)
    expect(w.findAll('.titlebar__tools .tb-button')).toHaveLength(3)
    workspace.focusMode = true
    await nextTick()
    expect(w.find('.tb-widget').exists()).toBe(false)
    expect(w.findAll('.titlebar__tools .tb-button')).toHaveLength(2)
    expect(w.classes()).toContain('titlebar--focus')
    workspace.focusMode = false
    w.unmount()
  })

  it('opens the application menu and closes it from its backdrop', async () => {
    const w = mount(TitleBar)
    await w.find('.titlebar__menu .tb-button').trigger('click')
    expect(w.findAll('.titlebar__dropdown > .menu__item').map((r) => r.find('.menu__label').text())).toEqual([
      'File', 'Edit', 'Selection', 'Find', 'View', 'Rudi', 'Compare', 'Git', 'Go', 'Help',
    ])
    await w.find('.titlebar__backdrop').trigger('mousedown')
    expect(w.find('.titlebar__dropdown').exists()).toBe(false)
    w.unmount()
  })
})
