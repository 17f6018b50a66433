import { describe, expect, it } from 'vitest'

import { dictionaries } from './dictionaries'
import { chooseLanguage, createTranslator, systemLanguageTag } from './index'

const placeholders = (text: string) => [...text.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]).sort()

describe('dictionaries', () => {
  it('hold the same keys with the same placeholders and line breaks', () => {
    const en = dictionaries.en
    const pt = dictionaries['pt-BR']
    expect(Object.keys(pt).sort()).toEqual(Object.keys(en).sort())
    for (const key of Object.keys(en)) {
      expect(placeholders(pt[key]), key).toEqual(placeholders(en[key]))
      expect(pt[key].split('\n').length, key).toBe(en[key].split('\n').length)
      if (en[key] !== '') expect(pt[key], key).not.toBe('')
    }
  })

  it('pairs every .one key with an .other key', () => {
    for (const key of Object.keys(dictionaries.en)) {
      if (key.endsWith('.one')) expect(dictionaries.en, key).toHaveProperty(key.slice(0, -4) + '.other')
    }
  })
})

describe('translator', () => {
  it.each([
    ['en-GB', 'en'],
    ['EN-us', 'en'],
    ['es-ES', 'pt-BR'],
    ['de', 'pt-BR'],
    ['pt-PT', 'pt-BR'],
    ['', 'en'],
    ['C', 'en'],
    ['c', 'en'],
    ['C.UTF-8', 'en'],
    ['POSIX', 'en'],
    ['ca-ES', 'pt-BR'],
  ])('language tag %s gives %s', (tag, language) => {
    expect(chooseLanguage(tag)).toBe(language)
  })

  it('takes the language the desktop shell read, even none, before the engine\'s own', () => {
    const engine = { language: 'C' }
    expect(systemLanguageTag({ __UVO_SHELL__: { language: '' }, navigator: { language: 'pt-BR' } })).toBe('')
    expect(systemLanguageTag({ __UVO_SHELL__: { language: 'de-DE' }, navigator: engine })).toBe('de-DE')
    expect(systemLanguageTag({ navigator: { language: 'en-GB' } })).toBe('en-GB')
    expect(systemLanguageTag(undefined)).toBe('')
  })

  const en = createTranslator('en')
  const pt = createTranslator('pt-BR')
  const t = createTranslator('en', {
    'find.files.one': '{count} file in {where}',
    'find.files.other': '{count} files in {where}',
  })

  it('fills placeholders and shows missing keys as themselves', () => {
    expect(en.translate('settings.error', { detail: 'x' })).toBe('Error in settings.json: x')
    expect(en.translate('settings.error')).toBe('Error in settings.json: ')
    expect(en.translate('no.such.key')).toBe('no.such.key')
    expect(en.translateOr('no.such.key', 'fallback {x}', { x: 1 })).toBe('fallback {x}')
  })

  it('counts with one rule in both languages', () => {
    expect(t.plural(1, 'find.files.one', 'find.files.other', { where: 'a' })).toBe('1 file in a')
    expect(t.plural(0, 'find.files.one', 'find.files.other')).toBe('0 files in ')
    expect(t.plural(1500, 'find.files.one', 'find.files.other', { where: 'b' })).toBe('1,500 files in b')
    expect(pt.formatNumber(1500)).toBe('1.500')
  })

  it.each(['en', 'pt-BR'] as const)('writes numbers in %s as the language does', (language) => {
    const own = new Intl.NumberFormat(language)
    const translator = createTranslator(language)
    for (const n of [0, -0, 7, 999, -999, 1000, -1000, 1500, 123456789, 0.5, -2.25, 999.5, NaN, Infinity])
      expect(translator.formatNumber(n), String(n)).toBe(own.format(n))
  })

  it('turns failures into sentences', () => {
    expect(en.errorText({ rudi: 'fs.exists', message: 'exists', detail: 'a.txt' })).toBe('a.txt already exists.')
    expect(en.errorText({ rudi: 'io', message: 'bad url', detail: null })).toBe('Disk error: ')
    expect(en.errorText({ rudi: 'open', message: 'm', detail: 'd' })).toBe('Could not open {name}: d')
    expect(en.errorText({ rudi: 'unknown.code', message: 'boom', detail: null })).toBe('boom')
    expect(en.errorText({ rudi: 'unknown.code' })).toBe('unknown.code')
    expect(en.errorText(new Error('thrown'))).toBe('thrown')
    expect(en.errorText('Command x not found')).toBe('Command x not found')
    expect(pt.errorText({ rudi: 'fs.exists', message: 'exists', detail: 'a.txt' })).toBe('a.txt já existe.')
  })
})
