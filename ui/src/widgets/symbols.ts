// The coloured letter that marks a code symbol's kind.
export type SymbolShape = 'round' | 'soft' | 'square'

export interface SymbolStyle {
  letter: string
  color: string
  shape: SymbolShape
}

const STYLES: Record<string, SymbolStyle> = {
  class: { letter: 'C', color: '#3d8fd6', shape: 'soft' },
  interface: { letter: 'I', color: '#4fa65a', shape: 'soft' },
  enum: { letter: 'E', color: '#c4962c', shape: 'soft' },
  method: { letter: 'm', color: '#b05fc4', shape: 'round' },
  function: { letter: 'f', color: '#b05fc4', shape: 'round' },
  property: { letter: 'p', color: '#d0772e', shape: 'square' },
  constant: { letter: 'k', color: '#2a9d8f', shape: 'square' },
  variable: { letter: 'v', color: '#7d838c', shape: 'square' },
  heading: { letter: '#', color: '#5f8fbf', shape: 'soft' },
  rule: { letter: '{', color: '#3d8fd6', shape: 'soft' },
  table: { letter: 't', color: '#d0772e', shape: 'square' },
  section: { letter: '@', color: '#e0503d', shape: 'soft' },
  key: { letter: 'k', color: '#7d838c', shape: 'square' },
}

export function symbolStyle(kind: string): SymbolStyle {
  return Object.prototype.hasOwnProperty.call(STYLES, kind) ? STYLES[kind] : STYLES.variable
}

export const symbolFontSize = (size: number) => Math.round(size * 0.66)
