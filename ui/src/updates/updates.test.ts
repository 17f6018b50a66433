// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest'

import { normalizeExtension, parseExtras } from '../associations/state'
import { parseReleaseNotes } from './notes'
import { compareVersions, isMandatoryUpdate } from './versions'

describe('release notes', () => {
  const page = (body: string) => `<html><body><div id="v1.2">${body}</div></body></html>`

  it('groups items under their headings with bold and code runs', () => {
    const notes = parseReleaseNotes(
      page('<span class="release__date"> May </span><ul><li> a <rudi>x  y</rudi> b <a>c</a> d <b>e <kbd>k</kbd></b> </li><li></li><li> </li></ul><h3> T </h3><p>skip</p>'),
      '1.2',
    )
    expect(notes?.date).toBe('May')
    expect(notes?.groups).toEqual([
      {
        title: '',
        items: [
          [{ text: 'a ' }, { text: 'x  y', rudi: true }, { text: ' b c d ' }, { text: 'e ', bold: true }, { text: 'k', bold: true, rudi: true }, { text: '' }],
          [{ text: '' }],
        ],
      },
      { title: 'T', items: [] },
    ])
  })

  it('answers none without the version or without groups', () => {
    expect(parseReleaseNotes(page('<ul><li>x</li></ul>'), '1.3')).toBeNull()
    expect(parseReleaseNotes(page('<p>only text</p>'), '1.2')).toBeNull()
  })
})

describe('versions', () => {
  it.each([
    ['0.8.3', '0.8.10', -1],
    ['0.9', '0.9.0', 0],
    ['1.0.0-beta.2', '1.0.0', 1],
  ])('%s against %s', (a, b, want) => expect(compareVersions(a, b)).toBe(want))

  it('a minimum above the running version makes the update mandatory', () => {
    const info = { version: '0.9.1', currentVersion: '0.8.3', notes: null, minVersion: '0.9.0' }
    expect(isMandatoryUpdate(info, '0.8.3')).toBe(true)
    expect(isMandatoryUpdate(info, '0.9.0')).toBe(false)
    expect(isMandatoryUpdate({ ...info, minVersion: null }, '0.1')).toBe(false)
  })
})

describe('typed extensions', () => {
  it('are split, cleaned and kept once in order', () => {
    expect(parseExtras('tpl; .TWIG,, twig  .php')).toEqual(['.tpl', '.twig', '.php'])
    expect(['..PHP', 'x+y', 'x.', '.', 'Ärger'].map(normalizeExtension)).toEqual(['.php', null, null, null, '.ärger'])
  })
})

describe('the logo of the notes and the about box', () => {
  it('follows the type of the theme in effect', async () => {
    const { themeLogo } = await import('../assets/logo')
    const { builtinThemes, currentTheme } = await import('../themes')
    const before = currentTheme.value
    const dark = builtinThemes.find((x) => x.type === 'dark')!
    const light = builtinThemes.find((x) => x.type === 'light')!
    currentTheme.value = dark
    const darkPicture = themeLogo.value
    currentTheme.value = light
    expect(themeLogo.value).not.toBe(darkPicture)
    expect(themeLogo.value).toMatch(/icon-light/)
    currentTheme.value = before
  })
})
