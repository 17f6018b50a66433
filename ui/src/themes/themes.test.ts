// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest'

import { builtinThemes } from './builtin'
import { isCssColor, lineHighlightOverlay, readableLinkColor } from './colour'
import { highlightStyle } from './editor'
import { applyTheme, currentTheme, themeByName, themeNameFor, userThemes, type Theme } from './theme'
import { freeThemeName, newThemeText, resolveUserThemes, themesFolderOf, type ThemeFile } from './user'

const [grafite, noite, papel] = builtinThemes as [Theme, Theme, Theme]

describe('theme maths', () => {
  it.each([
    ['Grafite', grafite.editor.bg, grafite.editor['line-highlight'], 'rgb(255 255 255 / 0.043)'],
    ['Noite', noite.editor.bg, noite.editor['line-highlight'], 'rgb(255 255 255 / 0.092)'],
    ['Papel', papel.editor.bg, papel.editor['line-highlight'], 'rgb(0 0 0 / 0.024)'],
    ['alpha pair ignored', '#1e1f22ff', '#26282e80', 'rgb(255 255 255 / 0.043)'],
    ['short form not computed', '#fff', '#eee', '#eee'],
    ['white to black clamps', '#ffffff', '#000000', 'rgb(0 0 0 / 1.000)'],
  ])('line-highlight overlay: %s', (_, bg, highlight, expected) => {
    expect(lineHighlightOverlay(bg, highlight)).toBe(expected)
  })

  it.each([
    ['own link wins', { link: '#010203', accent: '#3574f0', 'bg-raised': '#2b2d30' }, 'dark', '#010203'],
    ['accent lightened on a dark surface', { accent: '#3574f0', 'bg-raised': '#2b2d30' }, 'dark', '#9abaf8'],
    ['accent darkened on a light ground', { accent: '#3574f0', bg: '#ffffff' }, 'light', '#2551a8'],
    ['no step reaches 7:1', { accent: '#777777', bg: '#777777' }, 'dark', '#ffffff'],
    ['unreadable surface keeps the accent', { accent: '#3574f0', bg: 'navy' }, 'dark', '#3574f0'],
    ['no accent gives nothing', { bg: '#000000' }, 'dark', undefined],
  ] as const)('readable link: %s', (_, ui, type, expected) => {
    expect(readableLinkColor({ ...ui }, type)).toBe(expected)
  })
})

describe('colour validation', () => {
  it.each(['#abc', '#abcd', '#aabbcc', '#aabbcc80', 'rgb(1 2 3 / 50%)', 'rgba(1, 2, 3, 0.5)', 'hsl(120deg 50% 50%)', 'RebeccaPurple', 'transparent'])(
    'accepts %s',
    (colour) => expect(isCssColor(colour)).toBe(true),
  )
  it.each([
    'red; } body { display: none',
    '#fff} .x{color:red',
    'rgb(1, 2, 3)); } * { x: y',
    'rgb(var(--x), 2, 3)',
    'var(--ui-bg)',
    'url(http://example.invalid/x.png)',
    'expression(alert(1))',
    'red !important',
    'hsl(1 2)',
    '#12345',
    '',
    '12',
  ])('refuses %s', (colour) => expect(isCssColor(colour)).toBe(false))
  it('refuses what is not text', () => {
    for (const value of [null, undefined, 5, {}, ['#fff']]) expect(isCssColor(value)).toBe(false)
  })
})

const file = (fileName: string, data: ThemeFile['data']): ThemeFile => ({ fileName, data })

describe('user themes', () => {
  it('lays a file over its base one level deep and inherits the base link', () => {
    const [mine] = resolveUserThemes([file('mine.json', { name: 'Mine', ui: { accent: '#ff0000' } })])
    expect(mine).toEqual({ ...grafite, name: 'Mine', ui: { ...grafite.ui, accent: '#ff0000' } })
    const [styled] = resolveUserThemes([
      file('x.json', { extends: 'Uvo Noite', type: 'light', tokens: { comment: { bold: true }, keyword: '#123456' } }),
    ])
    expect(styled!.name).toBe('x')
    expect(styled!.type).toBe('light')
    expect(styled!.tokens.comment).toEqual({ bold: true })
    expect(styled!.tokens.keyword).toBe('#123456')
    expect(styled!.tokens.string).toBe(noite.tokens.string)
  })

  it('resolves chains in up to three passes and leaves out the rest silently', () => {
    const themes = resolveUserThemes([
      file('d.json', { name: 'D', extends: 'C' }),
      file('c.json', { name: 'C', extends: 'B' }),
      file('b.json', { name: 'B', extends: 'A', ui: { bg: '#010101' } }),
      file('a.json', { name: 'A', extends: 'Uvo Noite' }),
      file('p.json', { name: 'P', extends: 'Q' }),
      file('q.json', { name: 'Q', extends: 'P' }),
      file('none.json', { extends: 'Missing' }),
    ])
    expect(themes.map((t) => t.name)).toEqual(['A', 'B', 'C'])
    expect(themes[2]!.ui.bg).toBe('#010101')
    expect(themes[2]!.ui.accent).toBe(noite.ui.accent)
  })

  it('names a theme after its file, ending matched in any case', () => {
    expect(resolveUserThemes([file('Ocean.JSON', { name: '' })])[0]!.name).toBe('Ocean')
  })

  it('drops colours and keys that are not plain CSS colours, keeping the base value', () => {
    const [t] = resolveUserThemes([
      file('evil.json', {
        ui: { bg: 'red; } body { display: none', 'x;y': '#fff', accent: 'rgb(1 2 3)' },
        editor: { text: 'var(--x)' },
        tokens: { keyword: '#fff} .cm-line{display:none', comment: { color: 'url(x)', italic: false } },
        terminal: ['#fff'],
      }),
    ])
    expect(t!.ui.bg).toBe(grafite.ui.bg)
    expect(t!.ui).not.toHaveProperty('x;y')
    expect(t!.ui.accent).toBe('rgb(1 2 3)')
    expect(t!.editor.text).toBe(grafite.editor.text)
    expect(t!.tokens.keyword).toBe(grafite.tokens.keyword)
    expect(t!.tokens.comment).toEqual({ italic: false })
    expect(t!.terminal).toEqual(grafite.terminal)
  })

  it('never lets a user theme shadow a built-in one', () => {
    userThemes.value = resolveUserThemes([file('g.json', { name: 'Uvo Grafite', ui: { bg: '#ff0000' } })])
    expect(themeByName('Uvo Grafite')).toBe(grafite)
    expect(themeByName('nothing')).toBe(grafite)
    userThemes.value = []
  })

  it('chooses new names and writes the new file', () => {
    const others = [...builtinThemes, { ...grafite, name: 'my THEME' }]
    expect(freeThemeName('My theme', builtinThemes)).toBe('My theme')
    expect(freeThemeName('My theme', others)).toBe('My theme 2')
    expect(freeThemeName('My theme', others, ['My theme 2'])).toBe('My theme 3')
    expect(newThemeText('My theme', 'Uvo Papel', builtinThemes)).toBe(
      '{\n  "name": "My theme",\n  "extends": "Uvo Papel",\n  "type": "light",\n' +
        '  "ui": {\n    "accent": "#3574f0"\n  },\n  "editor": {},\n  "tokens": {}\n}\n',
    )
    expect(JSON.parse(newThemeText('N', 'Gone', builtinThemes))).toMatchObject({ type: 'dark', ui: { accent: '#3574f0' } })
  })

  it.each([
    ['C:\\Users\\a\\AppData\\Roaming\\uvo\\settings.json', 'C:\\Users\\a\\AppData\\Roaming\\uvo\\themes'],
    ['/home/a/.local/share/uvo/settings.json', '/home/a/.local/share/uvo/themes'],
  ])('themes folder beside %s', (settings, folder) => expect(themesFolderOf(settings)).toBe(folder))
})

describe('choosing and applying', () => {
  it.each([
    [{ theme: 'Uvo Noite' }, true, 'Uvo Noite'],
    [{ theme: 'Uvo Noite', theme_follow_system: true, theme_dark: 'Uvo Grafite', theme_light: 'Uvo Papel' }, true, 'Uvo Grafite'],
    [{ theme: 'Uvo Noite', theme_follow_system: true, theme_dark: 'Uvo Grafite', theme_light: 'Uvo Papel' }, false, 'Uvo Papel'],
    [{ theme: 'Uvo Papel', theme_follow_system: true, theme_dark: '' }, true, 'Uvo Papel'],
    [{ theme: '' }, false, 'Uvo Grafite'],
  ])('%j with dark=%s gives %s', (settings, dark, name) => expect(themeNameFor(settings, dark)).toBe(name))

  it('writes the custom properties, aliases and scheme of a theme on the root', () => {
    const root = document.createElement('div')
    applyTheme(noite, root)
    const prop = (name: string) => root.style.getPropertyValue(name)
    expect(prop('--ui-bg')).toBe('#1e1f1c')
    expect(prop('--ui-link')).toBe('#66d9ef')
    expect(prop('--editor-match')).toBe('#e6db7447')
    expect(prop('--terminal-brightWhite')).toBe('#f9f8f5')
    expect(prop('--token-comment')).toBe('#75715e')
    expect(prop('--token-type')).toBe('#66d9ef')
    expect(prop('--tab-active-bg')).toBe('#272822')
    expect(prop('--status-warn')).toBe('#e6db74')
    expect(prop('--editor-line-highlight-overlay')).toBe('rgb(255 255 255 / 0.092)')
    expect(prop('--match-current-border')).toBe('#ff9800bf')
    expect(prop('--match-current-text')).toBe('#f8f8f2')
    expect(root.style.colorScheme).toBe('dark')
    expect(root.getAttribute('data-theme')).toBe('dark')
    expect(currentTheme.value).toBe(noite)

    const extra: Theme = { ...noite, ui: { ...noite.ui, success: '#00ff00' }, editor: { ...noite.editor, 'match-current-text': '#000001' } }
    applyTheme(extra, root)
    expect(prop('--ui-success')).toBe('#00ff00')
    expect(prop('--match-current-text')).toBe('#000001')
    applyTheme(papel, root)
    expect(prop('--ui-success')).toBe('#00ff00')
    expect(prop('--match-current-text')).toBe('#080808')
    expect(prop('--emphasis')).toBe('')
    expect(prop('--token-emphasis')).toBe('')
    expect(root.getAttribute('data-theme')).toBe('light')
  })

  it('builds one highlight style per record and mounts it once', () => {
    expect(highlightStyle(grafite)).toBe(highlightStyle(grafite))
    expect(highlightStyle({ ...grafite })).not.toBe(highlightStyle(grafite))
    const root = document.createElement('div')
    document.body.appendChild(root)
    applyTheme(papel, root)
    applyTheme(papel, root)
    const mounted = document.head.querySelectorAll('style[data-highlight="Uvo Papel"]')
    expect(mounted.length).toBe(1)
    expect(mounted[0]!.textContent).toMatch(/color: ?#8c8c8c;[^}]*font-style: ?italic/)
  })
})
