// @vitest-environment happy-dom
import { mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { nextTick } from 'vue'
import { contextMenuState, isEntry } from '../commands/menus/menu'
import { translate } from '../i18n'
import { resetModel, transport } from '../workbench/model/testing'
import BatchesPanel from './BatchesPanel.vue'

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve()
  await nextTick()
}

const desktop = navigator.userAgent
const setAgent = (agent: string) => Object.defineProperty(navigator, 'userAgent', { value: agent, configurable: true })

beforeEach(() => {
  resetModel()
  transport().on('batch_folder', () => ({ path: '/b', internal: false }))
  transport().on('batch_scripts', () => [{ path: '/b/scripts/a.sh', rel: 'a.sh', name: 'a', description: '', lines: 1, modified: 0 }])
  transport().on('batch_logs', () => [
    { path: '/b/logs/a.sh/2026-01-05_10-31-22__x.log', script: 'a.sh', place: 'x', stamp: '2026-01-05_10-31-22', summary: '', modified: 0, size: 1 },
  ])
})

afterEach(() => {
  setAgent(desktop)
  contextMenuState.value = null
})

// Everything of the panel that would open the file manager, as the user can reach it.
async function fileManagerWays(): Promise<string[]> {
  const wrapper = mount(BatchesPanel, { attachTo: document.body })
  await flush()
  const found: string[] = []
  if (wrapper.find(`[aria-label="${translate('term.batch.openFolder')}"]`).exists()) found.push('bar')
  if (wrapper.text().includes(translate('term.batch.tools.folder'))) found.push('tool')
  for (const row of ['[data-test=batches-script]', '[data-test=batches-log]']) {
    await wrapper.find(row).trigger('contextmenu')
    const labels = contextMenuState.value!.items.filter(isEntry).map((i) => i.label)
    if (labels.includes(translate('term.batch.reveal'))) found.push(row)
  }
  wrapper.unmount()
  return found
}

describe('the Batches panel', () => {
  it('offers the file manager on a desktop and nowhere on phones and tablets', async () => {
    expect(await fileManagerWays()).toEqual(['bar', 'tool', '[data-test=batches-script]', '[data-test=batches-log]'])
    for (const agent of ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)', 'Mozilla/5.0 (Linux; Android 14; Pixel 8)', 'Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)']) {
      setAgent(agent)
      expect(await fileManagerWays(), agent).toEqual([])
    }
  })
})
