import { describe, expect, it } from 'vitest'
import { terminalColours } from './colours'
import { quotePath } from './quote'
import type { Theme } from '../themes'

describe('quotePath', () => {
  it('always quotes, for each kind of shell', () => {
    const cases: [string, string, string][] = [
      ['/home/ana/plain', 'shell', `'/home/ana/plain'`],
      ["/it's here", 'shell', `'/it'\\''s here'`],
      ['/a;rm -rf ~', 'shell', `'/a;rm -rf ~'`],
      ['/$(boom)', 'custom', `'/$(boom)'`],
      ["C:\\it's", 'pwsh', `'C:\\it''s'`],
      ['C:\\a b', 'cmd', `"C:\\a b"`],
    ]
    for (const [path, kind, want] of cases) expect(quotePath(path, kind), path).toBe(want)
  })

  it('refuses names holding control characters', () => {
    for (const path of ['/a\nb', '/a\rb', '/a\u001b[31m', '/a\u0007', '/a\u009bx', '/a\u007f'])
      expect(quotePath(path, 'shell'), JSON.stringify(path)).toBeNull()
  })
})

describe('terminalColours', () => {
  it('takes the terminal entries, else the editor colours, else the palette of the type', () => {
    const theme = {
      type: 'light',
      editor: { bg: '#fff', text: '#111', caret: '#f00', selection: '#ccc' },
      terminal: { red: '#aa0000', brightBlue: '#0000ff' },
    } as unknown as Theme
    const c = terminalColours(theme)
    expect([c.background, c.foreground, c.cursor, c.cursorAccent, c.selectionBackground]).toEqual(['#fff', '#111', '#f00', '#fff', '#ccc'])
    expect([c.red, c.brightRed, c.brightBlue, c.blue]).toEqual(['#aa0000', '#aa0000', '#0000ff', '#0451a5'])
  })
})
