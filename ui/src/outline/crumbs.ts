// What the breadcrumbs above a text editor show: where the file lives, then the symbols around
// the caret.
import type { EditorState } from '@codemirror/state'

import { readableName } from '../backend'
import { baseName, type TextTab } from '../workbench/model'
import { symbolsAt, type OutlineKind } from './outline'

export interface SymbolCrumb {
  name: string
  kind: OutlineKind
  // The 1-based line and column of the symbol's name.
  line: number
  col: number
}

const segmentsOf = (path: string) => path.split(/[/\\]+/).filter(Boolean)

// The file's place: its project folder's name and the path inside it, or the whole path outside
// every folder; a server file starts with the connection's name; an untitled one is its title.
export function pathSegments(tab: TextTab, folders: readonly string[]): string[] {
  return placeSegments(tab, folders).map(readableName)
}

function placeSegments(tab: TextTab, folders: readonly string[]): string[] {
  const { remote, path } = tab.doc
  if (remote) return [remote.name, ...segmentsOf(remote.path)]
  if (!path) return [tab.title]
  for (const folder of folders) {
    const prefix = /[/\\]$/.test(folder) ? folder : `${folder}/`
    if (path.startsWith(prefix)) return [baseName(folder), ...segmentsOf(path.slice(prefix.length))]
  }
  return segmentsOf(path)
}

export function symbolCrumbs(state: EditorState, language: string, cursor: number): SymbolCrumb[] {
  const pos = Math.min(Math.max(cursor, 0), state.doc.length)
  return symbolsAt(state, language, pos).map((symbol) => {
    const line = state.doc.lineAt(symbol.at)
    return { name: symbol.name, kind: symbol.kind, line: line.number, col: symbol.at - line.from + 1 }
  })
}
