import { describe, expect, it, vi } from 'vitest'
import { LanguageSupport, StreamLanguage } from '@codemirror/language'
import { languageById, languageForPath, languageTable, loadLanguageSupport } from './languages'

// A language chunk that cannot be fetched.
vi.mock('@codemirror/lang-rust', () => {
  throw new Error('chunk missing')
})

// Loading transforms the language packages on first use, slow on a busy machine.
const LOAD_TIMEOUT = 30_000

describe('languages table', () => {
  it.each<[string | null, string | null, string]>([
    ['/src/app.js', null, 'javascript'],
    ['C:\\work\\App.TSX', null, 'tsx'],
    ['/w/types.d.ts', null, 'typescript'],
    ['/w/resources/views/home.blade.php', null, 'blade'],
    ['/w/index.php', null, 'php'],
    ['/w/style.scss', null, 'scss'],
    ['/w/query.sql', null, 'sql'],
    ['/w/README.md', null, 'markdown'],
    ['/w/main.rs', null, 'rust'],
    ['/w/Program.cs', null, 'csharp'],
    ['/w/build.bat', null, 'batch'],
    ['/w/run.CMD', null, 'batch'],
    ['/var/log/app.log', null, 'log'],
    ['/w/public/.htaccess', null, 'apache'],
    ['/etc/apache2/apache2.conf', null, 'apache'],
    ['/etc/nginx/nginx.conf', null, 'nginx'],
    ['/w/Dockerfile', null, 'dockerfile'],
    ['/w/Gemfile', null, 'ruby'],
    ['/home/u/.bashrc', null, 'shell'],
    ['/w/.env', null, 'properties'],
    ['/w/fix.patch', null, 'diff'],
    ['/w/deploy', '#!/usr/bin/env bash', 'shell'],
    ['/w/tool', '#!/usr/bin/python3', 'python'],
    ['/w/serve', '#!/usr/bin/env node', 'javascript'],
    ['/w/page', '<!DOCTYPE html>', 'html'],
    [null, '<?xml version="1.0"?>', 'xml'],
    [null, '<?php', 'php'],
    ['/w/notes', 'just words', 'plaintext'],
    ['/w/archive.unknown', null, 'plaintext'],
    [null, null, 'plaintext'],
  ])('%s with first line %s is %s', (path, firstLine, id) => {
    expect(languageForPath(path, firstLine)).toBe(id)
  })

  it('has one entry per id, and plain text for unknown ids', () => {
    const ids = languageTable.map((entry) => entry.id)
    expect(new Set(ids).size).toBe(ids.length)
    expect(languageById('nope')).toMatchObject({ id: 'plaintext', name: 'Texto' })
    expect(languageById(null).id).toBe('plaintext')
    expect(languageById('php').name).toBe('PHP')
  })

  it('loads each support once per variant', async () => {
    const plain = await loadLanguageSupport('php', 'pure')
    expect(await loadLanguageSupport('php', 'pure')).toBe(plain)
    expect(await loadLanguageSupport('php')).not.toBe(plain)
    expect(plain).toBeInstanceOf(LanguageSupport)
  }, LOAD_TIMEOUT)

  it('wraps the simple and legacy modes as stream languages', async () => {
    for (const id of ['batch', 'apache', 'log', 'kotlin']) {
      const support = (await loadLanguageSupport(id)) as LanguageSupport
      expect(support.language).toBeInstanceOf(StreamLanguage)
    }
    expect(((await loadLanguageSupport('batch')) as LanguageSupport).language.name).toBe('batch')
  }, LOAD_TIMEOUT)

  it('gives an empty extension when a language cannot be loaded', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    expect(await loadLanguageSupport('rust')).toEqual([])
    expect(await loadLanguageSupport('plaintext')).toEqual([])
    warn.mockRestore()
  }, LOAD_TIMEOUT)
})
