// Texts with their selections written inline, for the editor's tests: "|" is a cursor, "<" and
// ">" the start and end of a range (anchor at the start); "*" after a mark makes that range the
// main one (else the last range is).
import { EditorSelection, EditorState, type Extension } from '@codemirror/state'

export function parseMarked(marked: string): { doc: string; selection: EditorSelection } {
  let doc = ''
  const ranges: { anchor: number; head: number }[] = []
  let start: number | null = null
  let main = -1
  for (const ch of marked) {
    if (ch === '|') ranges.push({ anchor: doc.length, head: doc.length })
    else if (ch === '<') start = doc.length
    else if (ch === '>') {
      ranges.push({ anchor: start ?? doc.length, head: doc.length })
      start = null
    } else if (ch === '*') main = ranges.length - 1
    else doc += ch
  }
  const list = ranges.length ? ranges : [{ anchor: 0, head: 0 }]
  return {
    doc,
    selection: EditorSelection.create(
      list.map((r) => EditorSelection.range(r.anchor, r.head)),
      main >= 0 ? main : list.length - 1,
    ),
  }
}

export function markedState(marked: string, extensions: Extension = []): EditorState {
  const { doc, selection } = parseMarked(marked)
  return EditorState.create({ doc, selection, extensions: [EditorState.allowMultipleSelections.of(true), extensions] })
}

// The state's text with its selection written back the same way; the main range is starred
// when it is not the last.
export function showMarked(state: EditorState): string {
  const marks: [number, string][] = []
  const { ranges, mainIndex } = state.selection
  ranges.forEach((r, i) => {
    const star = i === mainIndex && i !== ranges.length - 1 ? '*' : ''
    if (r.empty) marks.push([r.head, '|' + star])
    else marks.push([r.from, '<'], [r.to, '>' + star])
  })
  let out = ''
  let at = 0
  const doc = state.doc.toString()
  for (const [pos, mark] of marks.sort((a, b) => a[0] - b[0])) {
    out += doc.slice(at, pos) + mark
    at = pos
  }
  return out + doc.slice(at)
}
