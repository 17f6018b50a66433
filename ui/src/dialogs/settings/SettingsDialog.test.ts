// @vitest-environment happy-dom
import { mount } from '@vue/test-utils'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'

const store = vi.hoisted(() => ({ text: '', writes: [] as string[], failNext: false }))

vi.mock('../../settings', async () => {
  const { createSettingsStore } = await import('../../settings/store')
  const settingsStore = createSettingsStore(
    {
      configRead: async () => ({ path: '/cfg/settings.json', text: store.text }),
      configWrite: async (_name: string, text: string) => {
        if (store.failNext) {
          store.failNext = false
          throw { rudi: 'io', message: 'disk full', detail: 'disk full' }
        }
        store.writes.push(text)
      },
      sublimePreferences: async () => null,
    },
    (key) => key,
  )
  return { settingsStore, settings: settingsStore.settings }
})

import { settingsStore } from '../../settings'
import { toasts } from '../toasts'
import SettingsDialog from './SettingsDialog.vue'
import { settingsOpen, settingsSection } from './state'

const row = (w: ReturnType<typeof mount>, key: string) => w.find(`[data-key="${key}"]`)
const flush = () => new Promise((resolve) => setTimeout(resolve))

async function openDialog(text: string) {
  store.text = text
  store.writes = []
  await settingsStore.loadSettings()
  settingsSection.value = 'editing'
  settingsOpen.value = true
  // Let the previous dialog hand its focus back before this one takes it.
  await flush()
  const wrapper = mount(SettingsDialog, { attachTo: document.body })
  await nextTick()
  return wrapper
}


describe('settings dialog', () => {
  beforeEach(() => toasts.splice(0))

  it('previews a change, drops it when switched back, and saves keeping comments', async () => {
    const w = await openDialog('{\n  // my wrap\n  "word_wrap": false\n}\n')
    const wrap = row(w, 'word_wrap').find('[role="switch"]')
    await wrap.trigger('click')
    expect(settingsStore.settings.word_wrap).toBe(true)
    expect(row(w, 'word_wrap').classes()).toContain('is-changed')
    await wrap.trigger('click')
    expect(row(w, 'word_wrap').classes()).not.toContain('is-changed')
    expect(w.find('.settings__state').text()).toBe('Changes show at once. Save writes them to settings.json.')

    await wrap.trigger('click')
    await w.find('.btn--primary').trigger('click')
    await flush()
    expect(store.writes.at(-1)).toContain('// my wrap')
    expect(store.writes.at(-1)).toContain('"word_wrap": true')
    expect(settingsOpen.value).toBe(false)
    w.unmount()
  })

  it('keeps the dialog and its changes open when the write fails', async () => {
    const w = await openDialog('{}')
    await row(w, 'word_wrap').find('[role="switch"]').trigger('click')
    store.failNext = true
    await w.find('.btn--primary').trigger('click')
    await flush()
    expect(settingsOpen.value).toBe(true)
    expect(toasts.some((t) => t.kind === 'error')).toBe(true)
    expect(settingsStore.settings.word_wrap).toBe(true)
    w.unmount()
  })

  it('cancel drops the preview; Escape first clears a search', async () => {
    const w = await openDialog('{}')
    await row(w, 'word_wrap').find('[role="switch"]').trigger('click')
    const search = w.find('input[type="search"]')
    ;(search.element as HTMLInputElement).focus()
    await search.setValue('rulers')
    expect(w.findAll('.row').map((r) => r.attributes('data-key'))).toEqual(['rulers'])
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await nextTick()
    expect((search.element as HTMLInputElement).value).toBe('')
    expect(settingsOpen.value).toBe(true)
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await nextTick()
    expect(settingsOpen.value).toBe(false)
    expect(settingsStore.settings.word_wrap).toBe(false)
    w.unmount()
  })

  it('locks every control while settings.json is broken', async () => {
    const w = await openDialog('{ "word_wrap": ')
    expect(w.find('[role="alert"]').exists()).toBe(true)
    expect(row(w, 'word_wrap').find('[role="switch"]').attributes('disabled')).toBeDefined()
    expect(w.find('.btn--primary').attributes('disabled')).toBeDefined()
    w.unmount()
  })

  it('shows an empty text setting as empty, not as "true"', async () => {
    const w = await openDialog('{}')
    settingsSection.value = 'agent'
    await nextTick()
    for (const key of ['agent_api_model_anthropic', 'agent_api_model_openai', 'agent_api_model_xai', 'agent_images_dir']) {
      expect((row(w, key).find('input').element as HTMLInputElement).value).toBe('')
    }
    await row(w, 'agent_api_model_openai').find('input').setValue('gpt-x')
    expect(settingsStore.settings.agent_api_model_openai).toBe('gpt-x')
    w.unmount()
  })
})
