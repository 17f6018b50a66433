// A terminal's colours from the theme in effect: the theme's terminal entries, else its editor
// colours, else a palette of the theme's type.
import type { ITheme } from '@xterm/xterm'
import type { Theme } from '../themes'

const NAMES = ['black', 'red', 'green', 'yellow', 'blue', 'magenta', 'cyan', 'white'] as const

const PALETTES: Record<'dark' | 'light', Record<string, string>> = {
  dark: {
    black: '#1e1e1e', red: '#f14c4c', green: '#23d18b', yellow: '#f5f543', blue: '#3b8eea',
    magenta: '#d670d6', cyan: '#29b8db', white: '#cccccc',
    brightBlack: '#666666', brightRed: '#f14c4c', brightGreen: '#23d18b', brightYellow: '#f5f543',
    brightBlue: '#3b8eea', brightMagenta: '#d670d6', brightCyan: '#29b8db', brightWhite: '#e5e5e5',
  },
  light: {
    black: '#000000', red: '#cd3131', green: '#00bc00', yellow: '#949800', blue: '#0451a5',
    magenta: '#bc05bc', cyan: '#0598bc', white: '#555555',
    brightBlack: '#666666', brightRed: '#cd3131', brightGreen: '#14ce14', brightYellow: '#b5ba00',
    brightBlue: '#0451a5', brightMagenta: '#bc05bc', brightCyan: '#0598bc', brightWhite: '#a5a5a5',
  },
}

const bright = (name: string) => 'bright' + name[0].toUpperCase() + name.slice(1)

export function terminalColours(theme: Theme): ITheme {
  const t = theme.terminal ?? {}
  const e = theme.editor ?? {}
  const palette = PALETTES[theme.type] ?? PALETTES.dark
  const out: Record<string, string | undefined> = {
    background: t.background ?? e.bg,
    foreground: t.foreground ?? e.text,
    cursor: t.cursor ?? e.caret ?? e.text,
    cursorAccent: t.background ?? e.bg,
    selectionBackground: t.selection ?? e.selection,
    selectionInactiveBackground: e['selection-inactive'] ?? e.selection,
  }
  for (const name of NAMES) {
    out[name] = t[name] ?? palette[name]
    out[bright(name)] = t[bright(name)] ?? t[name] ?? palette[bright(name)]
  }
  return out as ITheme
}

/** Search match colours: the editor's match colours cut to "#rrggbb". */
export function matchColours(theme: Theme): { match?: string; current?: string } {
  const cut = (c?: string) => (c ? c.slice(0, 7) : undefined)
  return { match: cut(theme.editor?.match), current: cut(theme.editor?.['match-current']) }
}
