import { beforeEach, describe, expect, it, vi } from 'vitest'

// The themes folder as the back end would list and open it.
const folder: Record<string, { kind: string; text?: string } | Error> = {}
let saved: { text: string; meta: Record<string, unknown> }[] = []

vi.mock('../backend', () => ({
  backend: {
    fsExists: vi.fn(async () => [Object.keys(folder).length > 0 ? true : null]),
    treeList: vi.fn(async () => {
      if (Object.keys(folder).length === 0) throw { rudi: 'io', message: 'no such folder' }
      return Object.keys(folder).map((name) => ({ name, isDir: name.endsWith('/') }))
    }),
    textOpen: vi.fn(async (path: string) => {
      const entry = folder[path.slice(path.lastIndexOf('/') + 1)]!
      if (entry instanceof Error) throw entry
      return entry
    }),
    fsCreateDir: vi.fn(async () => {
      throw { rudi: 'io', message: 'exists' }
    }),
    textSave: vi.fn(async (text: string, meta: Record<string, unknown>) => {
      saved.push({ text, meta })
      folder[String(meta.path).split('/').pop()!] = { kind: 'text', text }
      return { path: meta.path }
    }),
  },
}))

const { backend } = await import('../backend')
const { toasts } = await import('../dialogs/toasts')
const { settingsStore } = await import('../settings')
const { isThemeFile, loadUserThemes, newThemeFromCurrent } = await import('./user')
const { userThemes, themeByName } = await import('./theme')

beforeEach(() => {
  for (const key of Object.keys(folder)) delete folder[key]
  saved = []
  toasts.splice(0)
  userThemes.value = []
  settingsStore.settingsPath.value = '/cfg/settings.json'
  settingsStore.settings.theme = 'Uvo Grafite'
})

describe('reading the themes folder', () => {
  it('keeps text files that parse, reports the broken ones and skips the rest silently', async () => {
    folder['ocean.json'] = { kind: 'text', text: '{ // mine\n "extends": "Uvo Papel", "ui": { "accent": "#123456" } }' }
    folder['broken.json'] = { kind: 'text', text: '{ "ui": ' }
    folder['list.json'] = { kind: 'text', text: '[1, 2]' }
    folder['huge.json'] = { kind: 'large' }
    folder['gone.json'] = new Error('vanished')
    folder['notes.txt'] = { kind: 'text', text: '{}' }
    folder['sub.json/'] = { kind: 'text', text: '{}' }
    await loadUserThemes()
    expect(userThemes.value.map((t) => t.name)).toEqual(['ocean'])
    expect(themeByName('ocean').type).toBe('light')
    expect(toasts.map((t) => [t.kind, t.text.split(':')[0]])).toEqual([
      ['error', 'The theme broken.json has an error'],
      ['error', 'The theme list.json has an error'],
      ['error', 'The theme gone.json has an error'],
    ])
  })

  it('treats a missing folder as empty, without a failing listing, and does nothing before the settings are known', async () => {
    userThemes.value = [themeByName('Uvo Noite')]
    vi.mocked(backend.treeList).mockClear()
    await loadUserThemes()
    expect(userThemes.value).toEqual([])
    expect(backend.treeList).not.toHaveBeenCalled()
    settingsStore.settingsPath.value = ''
    folder['x.json'] = { kind: 'text', text: '{}' }
    await loadUserThemes()
    expect(userThemes.value).toEqual([])
  })
})

describe('theme files', () => {
  it.each([
    ['/cfg/themes/ocean.json', true],
    ['/cfg/Themes/ocean.json', false],
    ['/cfg/themes2/ocean.json', false],
    ['/cfg/settings.json', false],
  ])('%s is a theme file: %s', (path, expected) => {
    expect(isThemeFile(path)).toBe(expected)
  })
})

describe('a new theme from the current one', () => {
  it('writes a numbered file beside the others, loads it and leaves the choice alone', async () => {
    settingsStore.settings.theme = 'Uvo Noite'
    folder['My theme.json'] = { kind: 'text', text: '{ "name": "Something else" }' }
    const opened: string[] = []
    await newThemeFromCurrent((path) => opened.push(path))
    await newThemeFromCurrent((path) => opened.push(path))
    expect(saved.map((s) => s.meta.path)).toEqual(['/cfg/themes/My theme 2.json', '/cfg/themes/My theme 3.json'])
    expect(saved[0]!.meta).toMatchObject({ encoding: 'utf-8', bom: false, lineEnding: 'lf', overwrite: true, expected: null })
    expect(JSON.parse(saved[0]!.text)).toEqual({
      name: 'My theme 2', extends: 'Uvo Noite', type: 'dark', ui: { accent: '#a6e22e' }, editor: {}, tokens: {},
    })
    expect(opened).toEqual(['/cfg/themes/My theme 2.json', '/cfg/themes/My theme 3.json'])
    expect(userThemes.value.map((t) => t.name)).toEqual(['Something else', 'My theme 2', 'My theme 3'])
    expect(settingsStore.settings.theme).toBe('Uvo Noite')
    expect(toasts.at(-1)).toMatchObject({ kind: 'info' })
  })
})
