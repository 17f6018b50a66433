// How a path dropped or pasted into a terminal is written: converted for the shell's path style,
// then always quoted for that shell, so that no name can run as a command. A name holding a
// control character is refused: no quoting keeps a line break or an escape out of the shell.

export type PathStyle = 'windows' | 'unix' | 'msys' | 'wsl'

// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/

export function hasControlCharacter(text: string): boolean {
  return CONTROL.test(text)
}

/** The path quoted for a shell of this kind; null when it holds a control character. */
export function quotePath(path: string, kind: string): string | null {
  if (hasControlCharacter(path)) return null
  if (kind === 'cmd') return `"${path}"`
  if (kind === 'powershell' || kind === 'pwsh') return `'${path.replace(/'/g, "''")}'`
  return `'${path.replace(/'/g, `'\\''`)}'`
}
