// @vitest-environment happy-dom
import { mount } from '@vue/test-utils'
import { describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'

vi.mock('../../backend', () => ({ backend: { coreVersion: async () => '1.2.3', openSite: async () => undefined } }))

import AboutDialog from './AboutDialog.vue'
import { detailsText, engineText, systemText } from './facts'
import { aboutOpen } from './state'

const WINDOWS = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36 Edg/131.0.2903.70'

describe('the facts of the build', () => {
  it.each([
    [WINDOWS, 'Windows x64', 'WebView2 131.0.2903.70'],
    ['Mozilla/5.0 (Windows NT 10.0; ARM64) AppleWebKit/605.1.15', 'Windows ARM64', 'WebKit 605.1.15'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)', 'Linux x64', 'WebKit 605.1.15'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'macOS', ''],
    ['Something', '?', ''],
  ])('%s runs on %s with %s', (agent, system, engine) => {
    expect(systemText(agent)).toBe(system)
    expect(engineText(agent)).toBe(engine)
  })

  it('copies three lines when the engine is unknown', () => {
    const t = (key: string) => key
    expect(detailsText({ version: 'dev', core: '1', system: 'Linux', engine: '' }, t).split('\n')).toEqual([
      'Uvo Rudi dev',
      'about.core: 1',
      'about.system: Linux',
    ])
  })
})

describe('the dialog', () => {
  it('reads "dev" outside the shell, shows the core version and closes on Escape', async () => {
    aboutOpen.value = true
    const w = mount(AboutDialog, { attachTo: document.body })
    await new Promise((resolve) => setTimeout(resolve))
    await nextTick()
    expect(w.find('[data-test="about-version"]').text()).toContain('dev')
    expect(w.find('[data-test="about-core"]').text()).toBe('1.2.3')
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(aboutOpen.value).toBe(false)
    w.unmount()
  })
})
