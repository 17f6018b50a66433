// @vitest-environment happy-dom
import { describe, expect, it, vi } from 'vitest'

import type { InstalledPackage } from '../lsp/definitions'
import { platformName, readPackageThemes, readProfileBindings } from './contributions'

const pkg = (id: string, manifest: unknown): InstalledPackage =>
  ({ id, version: '1', dir: `/p/${id}`, runtime: `/p/runtime/${id}`, storage: `/p/storage/${id}`, manifest, entry: {} })

function files(map: Record<string, string>) {
  return async (id: string, path: string) => {
    const text = map[`${id}/${path}`]
    if (text === undefined) throw new Error('no such file')
    return text
  }
}

describe('package themes', () => {
  it('reads every listed file in order and skips the ones that fail', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined)
    const read = files({
      'a/one.json': '// dusk\n{ "name": "Dusk", "type": "light", "ui": { "bg": "#102030" } }',
      'a/bad.json': '{ "name": ',
      'a/noname.json': '{ "ui": {} }',
      'a/list.json': '{ "name": "Odd", "ui": [] }',
      'b/two.json': '{ "name": "Dawn" }',
    })
    const themes = await readPackageThemes(
      [pkg('a', { themes: ['one.json', 'bad.json', 'missing.json', 'noname.json', 'list.json'] }), pkg('b', { themes: ['two.json'] }), pkg('c', null)],
      read,
    )
    expect(themes.map((t) => [t.name, t.type, t.ui])).toEqual([
      ['Dusk', 'light', { bg: '#102030' }],
      ['Dawn', 'dark', {}],
    ])
    expect(error).toHaveBeenCalledTimes(4)
    error.mockRestore()
  })
})

describe('keymap profile', () => {
  const keys = '[ { "keys": "ctrl+shift+y", "command": "navigate.gotoLine" } ]'
  const packages = [
    pkg('both', { keymap: { windows: 'win.json', linux: 'linux.json' } }),
    pkg('win-only', { keymap: { windows: 'win.json' } }),
    pkg('broken', { keymap: { linux: 'bad.json' } }),
  ]
  const read = files({ 'both/win.json': '[]', 'both/linux.json': keys, 'win-only/win.json': keys, 'broken/bad.json': '{ "keys": 1 }' })

  it.each([
    ['both', 'linux', 1],
    ['both', 'windows', 0],
    ['win-only', 'linux', 1],
    ['broken', 'linux', 0],
    ['absent', 'linux', 0],
    ['', 'linux', 0],
  ] as const)('profile %s on %s gives %i bindings', async (profile, platform, count) => {
    expect((await readProfileBindings(packages, profile, platform, read)).length).toBe(count)
  })

  it.each([
    ['MacIntel', 'macos'],
    ['Win32', 'windows'],
    ['Linux x86_64', 'linux'],
  ])('platform %s is %s', (platform, name) => {
    expect(platformName(platform)).toBe(name)
  })
})
