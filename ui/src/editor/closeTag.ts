// Close tag: writes the closing tag of the innermost markup element still open at the caret.
import { EditorSelection } from '@codemirror/state'
import type { EditorView } from '@codemirror/view'

const BEFORE_LIMIT = 200_000
const AFTER_LIMIT = 2_000
const VOID = new Set(['area', 'base', 'br', 'col', 'embed', 'hr', 'img', 'input', 'link', 'meta', 'param', 'source', 'track', 'wbr'])
// No part of a tag runs past the next "<": a "<" that opens no tag is given up at the next one,
// so text full of them ("i<n;i<n", a quote never closed) is read once, not once per "<".
const TAG = /<(\/?)([A-Za-z][\w:.-]*)(?:"[^"<]*"|'[^'<]*'|[^'"<>])*?(\/?)>/g
const CLOSING_AHEAD = /^\s*<\/([A-Za-z][\w:.-]*)\s*>/

// The names of the elements open at the end of `before`, outermost first, less those that the
// closing tags right after the caret already close.
export function openTags(before: string, after: string): string[] {
  const text = before.replace(/<!--[\s\S]*?(?:-->|$)/g, '').replace(/<!\[CDATA\[[\s\S]*?(?:\]\]>|$)/g, '')
  const stack: string[] = []
  for (const tag of text.matchAll(TAG)) {
    const [, closing, name, selfClosing] = tag
    if (closing) {
      const at = stack.lastIndexOf(name)
      if (at >= 0) stack.length = at
    } else if (!selfClosing && !VOID.has(name.toLowerCase())) stack.push(name)
  }
  let rest = after
  for (let found = CLOSING_AHEAD.exec(rest); found && stack.length && found[1] === stack[stack.length - 1]; found = CLOSING_AHEAD.exec(rest)) {
    stack.pop()
    rest = rest.slice(found[0].length)
  }
  return stack
}

export function closeTagCommand(view: EditorView): boolean {
  const { state } = view
  if (state.readOnly) return false
  const at = state.selection.main.head
  const stack = openTags(state.sliceDoc(Math.max(0, at - BEFORE_LIMIT), at), state.sliceDoc(at, at + AFTER_LIMIT))
  if (!stack.length) return false
  const insert = `</${stack[stack.length - 1]}>`
  view.dispatch({ changes: { from: at, insert }, selection: EditorSelection.cursor(at + insert.length), userEvent: 'input.type', scrollIntoView: true })
  return true
}
