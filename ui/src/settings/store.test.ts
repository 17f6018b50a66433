import { describe, expect, it } from 'vitest'

import { defaultSettingsText } from './defaults'
import { parseJsonc } from './jsonc'
import {
  createSettingsStore,
  defaultSettings,
  editorFontSize,
  firstRunSettingsText,
  sublimeFirstRunValues,
  treeFontSize,
  type SettingsBackend,
} from './store'

const texts: Record<string, string> = {
  'settings.userHeader': 'Your settings: only what differs from the defaults. Save to apply.',
  'settings.fromSublime': 'brought from Sublime Text',
  'settings.notObject': 'The file must be an object { … }.',
}
const t = (key: string) => texts[key] ?? key

function fakeBackend(initial: string | null, sublime: string | null = null) {
  const files: Record<string, string | null> = { 'settings.json': initial }
  const writes: string[] = []
  let failWrites = false
  const backend: SettingsBackend = {
    async configRead(name) {
      return { path: '/home/u/.config/x/' + name, text: files[name] ?? null }
    },
    async configWrite(name, text) {
      if (failWrites) throw { rudi: 'io', message: 'disk full', detail: 'disk full' }
      files[name] = text
      writes.push(text)
      return null
    },
    async sublimePreferences() {
      return sublime
    },
  }
  return { backend, files, writes, failNext: () => (failWrites = true) }
}

describe('defaults', () => {
  it('hold every key once, in order, with languages last', () => {
    const keys = Object.keys(defaultSettings)
    expect(keys.length).toBe(130)
    expect(keys[0]).toBe('theme')
    expect(keys[keys.length - 1]).toBe('languages')
    expect(defaultSettingsText.split('\n')[0].startsWith('//')).toBe(true)
    expect(defaultSettingsText.split('\n')[1].startsWith('//')).toBe(true)
  })
})

describe('settings store', () => {
  it('an empty file gives exactly the defaults', async () => {
    const f = fakeBackend('{}')
    const store = createSettingsStore(f.backend, t)
    await store.loadSettings()
    expect({ ...store.settings }).toEqual(defaultSettings)
    expect(store.settingsPath.value).toBe('/home/u/.config/x/settings.json')
  })

  it('language entries merge with the default ones and lie over the settings', async () => {
    const f = fakeBackend('{"word_wrap": false, "languages": {"sql": {"tab_size": 2}}}')
    const store = createSettingsStore(f.backend, t)
    await store.loadSettings()
    expect(store.settingsFor('sql').word_wrap).toBe(true)
    expect(store.settingsFor('sql').tab_size).toBe(2)
    expect(store.settingsFor('markdown').word_wrap).toBe(true)
    expect(store.settingsFor('php').word_wrap).toBe(false)
    store.applySettingsText('{"word_wrap": true}')
    expect(store.settingsFor('php').word_wrap).toBe(true)
    expect(store.settingsFor('sql').word_wrap).toBe(true)
  })

  it('a broken file keeps the last good settings and reports', async () => {
    const f = fakeBackend('{"tab_size": 2}')
    const store = createSettingsStore(f.backend, t)
    await store.loadSettings()
    store.applySettingsText('[1, 2]')
    expect(store.settingsError.value).toBe('The file must be an object { … }.')
    expect(store.settings.tab_size).toBe(2)
    store.applySettingsText('{"tab_size": ')
    expect(store.settingsError.value).not.toBeNull()
    await expect(store.saveSettings({ tab_size: 3 })).rejects.toThrow('The file must be an object')
    expect(f.writes).toEqual([])
  })

  it('project files set only editor keys and cannot reach prototypes', async () => {
    const f = fakeBackend('{}')
    const store = createSettingsStore(f.backend, t)
    await store.loadSettings()
    store.setProjectSettings(
      JSON.parse(
        '{"tab_size": 2, "node_path": "/tmp/evil", "terminal_custom_profiles": [{"program": "x"}], "proxy": "http://p",' +
          ' "agent_chat_permissions": "all", "__proto__": {"polluted": true}, "languages": {"php": {"tab_size": 8, "node_path": "y"}}}',
      ),
    )
    expect(store.settings.tab_size).toBe(2)
    expect(store.settings.node_path).toBe('')
    expect(store.settings.proxy).toBe('')
    expect(store.settings.agent_chat_permissions).toBe('uvo')
    expect(store.settingsFor('php').tab_size).toBe(8)
    expect(store.settingsFor('php').node_path).toBe('')
    expect(({} as Record<string, unknown>).polluted).toBeUndefined()
    expect(store.settingsFor('sql').word_wrap).toBe(true)
  })

  it('writes leave in order even when an earlier one is slow', async () => {
    const f = fakeBackend('{}')
    const order: string[] = []
    let release!: () => void
    const gate = new Promise<void>((r) => (release = r))
    const slow = f.backend.configWrite
    let first = true
    f.backend.configWrite = async (name, text) => {
      if (first) {
        first = false
        await gate
      }
      order.push(text)
      return slow(name, text)
    }
    const store = createSettingsStore(f.backend, t)
    await store.loadSettings()
    const a = store.setSetting('tab_size', 2)
    const b = store.setSetting('tab_size', 3)
    release()
    await Promise.all([a, b])
    expect(order.map((x) => JSON.parse(x).tab_size)).toEqual([2, 3])
    expect(JSON.parse(f.files['settings.json']!).tab_size).toBe(3)
  })

  it('project settings win until cleared', async () => {
    const f = fakeBackend('{"tab_size": 2}')
    const store = createSettingsStore(f.backend, t)
    await store.loadSettings()
    store.setProjectSettings({ tab_size: 8 })
    expect(store.settings.tab_size).toBe(8)
    store.setProjectSettings(null)
    expect(store.settings.tab_size).toBe(2)
  })

  it('setSetting writes the value even when it is the default; saveSettings removes it', async () => {
    const f = fakeBackend('// mine\n{\n  "font_size": 20\n}\n')
    const store = createSettingsStore(f.backend, t)
    await store.loadSettings()
    await store.setSetting('font_size', 15)
    expect(f.files['settings.json']).toBe('// mine\n{\n  "font_size": 15\n}\n')
    await store.saveSettings({ font_size: 15, tab_size: 2 })
    expect(f.files['settings.json']).toBe('// mine\n{\n  "tab_size": 2\n}\n')
    expect(store.settings.tab_size).toBe(2)
  })

  it('setSetting never reports a failed write and edits build on each other', async () => {
    const f = fakeBackend('{}')
    const store = createSettingsStore(f.backend, t)
    await store.loadSettings()
    f.failNext()
    await store.setSetting('tab_size', 3)
    await store.setSetting('rulers', [80, 120])
    expect(store.settings.tab_size).toBe(3)
    expect(store.fileText()).toBe('{\n  "tab_size": 3,\n  "rulers": [80, 120]\n}')
  })

  it('previews sit on top of the stored settings and end with an empty preview', async () => {
    const f = fakeBackend('{}')
    const store = createSettingsStore(f.backend, t)
    await store.loadSettings()
    store.previewSettings({ theme: 'Uvo Papel' })
    expect(store.settings.theme).toBe('Uvo Papel')
    expect(store.currentSettings().theme).toBe('Uvo Grafite')
    store.previewSettings({})
    expect(store.settings.theme).toBe('Uvo Grafite')
  })

  it('the first run creates the file with what Sublime Text had', async () => {
    const sublime = '{"font_size": 12, "tab_size": "auto", "word_wrap": "auto", "rulers": [[80, "x"], 100, "y"], "draw_white_space": ["selection"]}'
    const f = fakeBackend(null, sublime)
    const store = createSettingsStore(f.backend, t)
    await store.loadSettings()
    expect(f.files['settings.json']).toBe(
      '// Your settings: only what differs from the defaults. Save to apply.\n{\n' +
        '  "font_size": 12, // brought from Sublime Text\n' +
        '  "rulers": [80,100], // brought from Sublime Text\n' +
        '  "draw_white_space": "selection", // brought from Sublime Text\n}\n',
    )
    expect(store.settings.font_size).toBe(12)
    expect(parseJsonc(f.files['settings.json']!)).toEqual({ font_size: 12, rulers: [80, 100], draw_white_space: 'selection' })
  })

  it('the first run without Sublime Text writes an empty object', () => {
    expect(sublimeFirstRunValues('not json')).toEqual([])
    expect(firstRunSettingsText([], t)).toBe('// Your settings: only what differs from the defaults. Save to apply.\n{\n\n}\n')
  })

  it('effective font sizes', () => {
    expect(editorFontSize({ font_size: 0, font_zoom: 100 })).toBe(72)
    expect(editorFontSize({ font_size: 7.4 })).toBe(8)
    expect(treeFontSize({ tree_font_size: 13, tree_font_zoom: 2 })).toBe(15)
  })
})
