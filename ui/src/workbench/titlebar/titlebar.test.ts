// @vitest-environment happy-dom
import { mount } from '@vue/test-utils'
import { beforeAll, describe, expect, it } from 'vitest'
import { nextTick } from 'vue'

import { agentPanel, agentState } from '../../agent/state'
import { registerAllCommands } from '../../commands'
import { workspace } from '../model'
import TitleBar from './TitleBar.vue'

describe('title bar', () => {
  beforeAll(() => registerAllCommands())

  it('in focus mode keeps only the menu, the name, the file and the focus and search buttons', async () => {
    workspace.focusMode = false
    const w = mount(TitleBar)
    expect(w.find('.tb-widget').exists()).toBe(true)
    expect(w.findAll('.titlebar__tools .tb-button')).toHaveLength(4)
    workspace.focusMode = true
    await nextTick()
    expect(w.find('.tb-widget').exists()).toBe(false)
    expect(w.findAll('.titlebar__tools .tb-button')).toHaveLength(2)
    expect(w.classes()).toContain('titlebar--focus')
    workspace.focusMode = false
    w.unmount()
  })

  it('opens and closes the agent panel from its button, which shows the panel open and remote control running', async () => {
    agentPanel.open = false
    const w = mount(TitleBar)
    const button = () => w.get('[data-test=titlebar-agent]')
    expect(button().attributes('aria-label')).toBe('AI chat')
    await button().trigger('click')
    expect(agentPanel.open).toBe(true)
    expect(button().classes()).toContain('tb-agent--on')
    expect(button().attributes('aria-pressed')).toBe('true')
    agentState.remoteRunning = true
    await nextTick()
    expect(button().classes()).toContain('tb-agent--live')
    expect(button().attributes('title')).toBe('AI chat: remote control is running')
    agentState.remoteRunning = false
    await button().trigger('click')
    expect(agentPanel.open).toBe(false)
    w.unmount()
  })

  it('opens the application menu and closes it from its backdrop', async () => {
    const w = mount(TitleBar)
    await w.find('.titlebar__menu .tb-button').trigger('click')
    expect(w.findAll('.titlebar__dropdown > .menu__item').map((r) => r.find('.menu__label').text())).toEqual([
      'File', 'Edit', 'Selection', 'Find', 'View', 'Code', 'Compare', 'Git', 'Go', 'Help',
    ])
    await w.find('.titlebar__backdrop').trigger('mousedown')
    expect(w.find('.titlebar__dropdown').exists()).toBe(false)
    w.unmount()
  })
})
