import { describe, expect, it } from 'vitest'

import type { InstalledPackage } from '../lsp/definitions'
import { catalogEntries, compareVersions, hasUpdate, installOrder, localText, npmDependencies, unmetRequirements } from './catalog'

const installed = (id: string, version: unknown, manifest: unknown = null): InstalledPackage =>
  ({ id, version, dir: `/p/${id}`, runtime: `/p/runtime/${id}`, storage: `/p/storage/${id}`, manifest, entry: {} })

describe('versions', () => {
  it.each([
    ['1.10', '1.9', 1],
    ['1.2', '1.2.0', 0],
    ['v2.0', '2', 0],
    ['0.8.3', '0.9', -1],
    ['1.0-beta', '1.0-alpha', 1],
  ])('%s against %s is %i', (a, b, order) => {
    expect(compareVersions(a, b)).toBe(order)
  })

  it('offers an update only for a newer catalogue version', () => {
    expect(hasUpdate(installed('a', '1.0'), { id: 'a', version: '1.1' })).toBe(true)
    expect(hasUpdate(installed('a', '1.1'), { id: 'a', version: '1.1' })).toBe(false)
    expect(hasUpdate(installed('a', null), { id: 'a' })).toBe(false)
    expect(hasUpdate(undefined, { id: 'a', version: '2' })).toBe(false)
  })
})

describe('the catalogue', () => {
  it('keeps the first entry of an id and drops entries without one', () => {
    const entries = catalogEntries({ packages: [{ id: 'a', version: '1' }, { name: 'x' }, { id: 'a', version: '2' }, 7, { id: 'b' }] })
    expect(entries.map((e) => [e.id, e.version])).toEqual([['a', '1'], ['b', undefined]])
    expect(catalogEntries({ packages: {} })).toEqual([])
    expect(catalogEntries([1])).toEqual([])
  })

  it('reads texts in the interface language, else English, else any', () => {
    expect(localText({ en: 'Hello', 'pt-BR': 'Olá' }, 'pt-BR')).toBe('Olá')
    expect(localText({ en: 'Hello' }, 'pt-BR')).toBe('Hello')
    expect(localText({ fr: 'Salut' }, 'en')).toBe('Salut')
    expect(localText('Plain', 'en')).toBe('Plain')
    expect(localText(3, 'en')).toBe('')
  })

  it('finds what the editor and node do not meet', () => {
    const entry = { id: 'a', requires: { app: '>=0.9', node: '18' } }
    expect(unmetRequirements(entry, '0.8.3', '20.1.0')).toEqual([{ what: 'app', needed: '0.9', have: '0.8.3' }])
    expect(unmetRequirements(entry, '0.9.0', null)).toEqual([{ what: 'node', needed: '18', have: null }])
    expect(unmetRequirements(entry, '1.0', '18.0.0')).toEqual([])
  })

  it('installs missing and outdated dependencies first, each once, through a cycle', () => {
    const entries = [
      { id: 'app', depends: ['lib', 'base', 'old'] },
      { id: 'lib', depends: ['base', 'app'] },
      { id: 'base' },
      { id: 'old', version: '2' },
      { id: 'fresh', version: '1' },
    ]
    expect(installOrder('app', entries, [installed('old', '1')])).toEqual(['base', 'lib', 'old', 'app'])
    expect(installOrder('app', entries, [installed('base', '0'), installed('lib', '0'), installed('old', '2')])).toEqual(['app'])
  })

  it('reads npm dependencies only from a non-empty object', () => {
    expect(npmDependencies(installed('a', '1', { npm: { dep: '^1' } }))).toEqual({ dep: '^1' })
    expect(npmDependencies(installed('a', '1', { npm: {} }))).toBeNull()
    expect(npmDependencies(installed('a', '1', { npm: ['dep'] }))).toBeNull()
    expect(npmDependencies(installed('a', '1', null))).toBeNull()
  })
})
