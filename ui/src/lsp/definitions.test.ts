import { describe, expect, it } from 'vitest'
import { protocolLanguage, serverDefinitions, type InstalledPackage } from './definitions'

const pkg = (id: string, servers: unknown): InstalledPackage => ({
  id, dir: `/pk/${id}`, runtime: `/pk/runtime/${id}`, storage: `/pk/storage/${id}`, version: '1', entry: {}, manifest: { servers },
})

describe('server definitions', () => {
  it('fills the placeholders and skips what cannot run', () => {
    const list = serverDefinitions(
      [
        pkg('a', [{ id: 's', languages: ['python'], command: ['node', '${runtime}/x.js', '--stdio'], initializationOptions: { cache: '${storage}' } }]),
        pkg('b', [{ id: 'bad', languages: ['cpp'] }, { languages: 'cpp', command: ['x'] }]),
        pkg('off', [{ id: 's', languages: ['go'], command: ['gopls'] }]),
      ],
      ['off'],
      '/usr/bin/node',
    )
    expect(list).toEqual([
      {
        key: 'a/s', packageId: 'a', program: '/usr/bin/node', args: ['/pk/runtime/a/x.js', '--stdio'],
        languages: ['python'], languageIds: {}, initializationOptions: { cache: '/pk/storage/a' },
      },
    ])
  })

  it("adds another package's contributions to the server they name, unless that package is off", () => {
    const base = pkg('php', [{ id: 'intel', languages: ['php'], command: ['srv'], initializationOptions: { a: 1, deep: { x: 1, y: 1 } } }])
    const addOn = (id: string, contributes: unknown): InstalledPackage => ({ ...pkg(id, undefined), manifest: { contributes } })
    const list = serverDefinitions(
      [
        base,
        addOn('blade', { server: 'php/intel', languages: ['blade', 'php'], languageIds: { 'blade.php': 'blade' }, initializationOptions: { deep: { y: '${package}' } } }),
        addOn('twig', [{ server: 'intel', languages: ['twig'] }, { server: 'nobody', languages: ['x'] }]),
        addOn('off', { server: 'intel', languages: ['off'] }),
      ],
      ['off'],
      null,
    )
    expect(list).toHaveLength(1)
    expect(list[0].languages).toEqual(['php', 'blade', 'twig'])
    expect(list[0].languageIds).toEqual({ 'blade.php': 'blade' })
    expect(list[0].initializationOptions).toEqual({ a: 1, deep: { x: 1, y: '/pk/blade' } })
  })

  it('names the protocol language of a file', () => {
    const [def] = serverDefinitions([pkg('c', [{ id: 'c', languages: ['cpp'], command: ['clangd'], languageIds: { hpp: 'cpp' } }])], [], null)
    expect(protocolLanguage(def, '/a/main.c', 'cpp')).toBe('c')
    expect(protocolLanguage(def, '/a/x.hpp', 'cpp')).toBe('cpp')
    expect(protocolLanguage(def, '/a/x.cc', 'cpp')).toBe('cpp')
    // A header is C unless the project's headers are C++; a C source stays C either way.
    expect(protocolLanguage(def, '/a/x.h', 'cpp')).toBe('c')
    expect(protocolLanguage(def, '/a/x.h', 'cpp', true)).toBe('cpp')
    expect(protocolLanguage(def, '/a/main.c', 'cpp', true)).toBe('c')
  })
})
