// The editor's colours: a theme extension over the custom properties and the syntax highlight style
// built from a theme's token colours.
import type { Extension } from '@codemirror/state'
import { EditorView } from '@codemirror/view'
import { HighlightStyle, type TagStyle } from '@codemirror/language'
import { tags as t, type Tag } from '@lezer/highlight'
import type { Theme, TokenStyle } from './theme'
import { editorHighlighting } from '../editor/highlight'

// The rules hold no colour of their own, only custom properties, so one set serves every theme;
// only the dark flag differs.
const rules = {
  '&': { color: 'var(--editor-text)', backgroundColor: 'var(--editor-bg)' },
  '.cm-content': { caretColor: 'var(--editor-caret)' },
  '.cm-cursor, .cm-dropCursor': { borderLeft: '2px solid var(--editor-caret)' },
  '&.cm-focused > .cm-scroller > .cm-selectionLayer .cm-selectionBackground, .cm-content ::selection': {
    backgroundColor: 'var(--editor-selection) !important',
  },
  '.cm-selectionBackground': { backgroundColor: 'var(--editor-selection-inactive) !important' },
  '.cm-activeLine': { backgroundColor: 'var(--editor-line-highlight-overlay, var(--editor-line-highlight))' },
  '.cm-gutters': { backgroundColor: 'var(--editor-bg)', color: 'var(--editor-gutter)', border: 'none' },
  '.cm-activeLineGutter': { backgroundColor: 'var(--editor-line-highlight)', color: 'var(--editor-gutter-active)' },
  '.cm-lineNumbers .cm-gutterElement': { padding: '0 4px 0 10px' },
  '.cm-foldPlaceholder': {
    backgroundColor: 'var(--editor-fold-placeholder)',
    border: 'none',
    color: 'var(--editor-text)',
  },
  '.cm-searchMatch': {
    backgroundColor: 'var(--editor-match)',
    outline: '1px solid var(--editor-match-border)',
  },
  '.cm-searchMatch.cm-searchMatch-selected': { backgroundColor: 'var(--editor-match-current)' },
  '.cm-selectionMatch': { backgroundColor: 'var(--editor-selection-match)' },
  '&.cm-focused .cm-matchingBracket, .cm-matchingBracket': {
    backgroundColor: 'var(--editor-bracket-match)',
    outline: 'none',
  },
  '.cm-highlightSpace': {
    backgroundImage: 'radial-gradient(circle at 50% 55%, var(--editor-whitespace) 15%, transparent 5%)',
  },
  '.cm-highlightTab': { color: 'var(--editor-whitespace)' },
  '.cm-tooltip': {
    backgroundColor: 'var(--ui-bg-overlay)',
    color: 'var(--ui-text)',
    border: '1px solid var(--ui-border)',
  },
  '.cm-tooltip-autocomplete ul li[aria-selected]': {
    backgroundColor: 'var(--ui-bg-selected)',
    color: 'var(--ui-text)',
  },
  '.cm-panels': { backgroundColor: 'var(--ui-bg-raised)', color: 'var(--ui-text)' },
}

const darkRules = EditorView.theme(rules, { dark: true })
const lightRules = EditorView.theme(rules, { dark: false })

// Which highlight tags each syntax token colours.
export const tokenTags: Record<string, readonly Tag[]> = {
  keyword: [
    t.keyword, t.modifier, t.self, t.bool, t.null, t.atom, t.unit,
    t.controlKeyword, t.operatorKeyword, t.definitionKeyword, t.moduleKeyword,
  ],
  string: [t.string, t.special(t.string), t.character, t.docString],
  regexp: [t.regexp],
  escape: [t.escape],
  number: [t.number, t.integer, t.float],
  constant: [t.constant(t.name), t.constant(t.variableName), t.standard(t.variableName)],
  comment: [t.comment, t.lineComment, t.blockComment],
  'doc-comment': [t.docComment],
  function: [t.function(t.definition(t.variableName)), t.function(t.definition(t.propertyName)), t.macroName],
  'function-call': [t.function(t.variableName), t.function(t.propertyName)],
  property: [t.propertyName, t.definition(t.propertyName), t.special(t.propertyName)],
  variable: [t.variableName, t.definition(t.variableName), t.local(t.variableName), t.name],
  type: [t.typeName, t.standard(t.typeName)],
  class: [t.className, t.definition(t.className)],
  namespace: [t.namespace],
  tag: [t.tagName, t.angleBracket],
  attribute: [t.attributeName],
  'attribute-value': [t.attributeValue],
  operator: [t.operator],
  punctuation: [t.punctuation, t.separator, t.bracket],
  meta: [t.meta, t.annotation, t.documentMeta],
  'php-tag': [t.processingInstruction],
  heading: [t.heading],
  link: [t.link, t.url],
  emphasis: [t.emphasis],
  strong: [t.strong],
  invalid: [t.invalid],
  label: [t.labelName],
}

function tagStyle(tag: readonly Tag[], value: TokenStyle): TagStyle {
  if (typeof value === 'string') return { tag: [...tag], color: value }
  const style: TagStyle = { tag: [...tag] }
  if (value.color) style.color = value.color
  if (value.italic) style.fontStyle = 'italic'
  if (value.bold) style.fontWeight = 'bold'
  if (value.underline) style.textDecoration = 'underline'
  return style
}

// Built once per theme record and kept while the record lives: applying the same record again
// mounts no new rules, while a reloaded user theme (a new record) gets a style of its own.
const styles = new WeakMap<Theme, HighlightStyle>()
// Per style, the classes of the tokens that look as the editor's plain text does: its colour and
// nothing else.
const plainClasses = new WeakMap<HighlightStyle, ReadonlySet<string>>()

function looksPlain(value: TokenStyle, text: string | undefined): boolean {
  const color = typeof value === 'string' ? value : !value.italic && !value.bold && !value.underline ? value.color : undefined
  return !!color && !!text && color.trim().toLowerCase() === text.trim().toLowerCase()
}

export function highlightStyle(theme: Theme): HighlightStyle {
  let style = styles.get(theme)
  if (!style) {
    const specs: TagStyle[] = []
    const plainTags: Tag[] = []
    for (const [token, value] of Object.entries(theme.tokens)) {
      const tagsOf = tokenTags[token]
      if (!tagsOf || value === undefined || value === null) continue
      specs.push(tagStyle(tagsOf, value))
      if (looksPlain(value, theme.editor.text)) plainTags.push(tagsOf[0]!)
    }
    style = HighlightStyle.define(specs, { themeType: theme.type })
    // A token's tags share one class: its first tag names it. The tags still take part in finding
    // a node's class (a more specific tag of another token wins), only the class found is left out.
    const plain = new Set<string>()
    for (const tag of plainTags) {
      const cls = style.style([tag])
      if (cls) plain.add(cls)
    }
    styles.set(theme, style)
    plainClasses.set(style, plain)
  }
  return style
}

// Puts a theme's highlight rules into the document, for code that colours text outside editors.
// Each style's rules go in once per document.
const mounted = new WeakMap<Document, WeakSet<HighlightStyle>>()

export function mountHighlightStyle(theme: Theme, doc: Document = document): void {
  const style = highlightStyle(theme)
  let done = mounted.get(doc)
  if (!done) mounted.set(doc, (done = new WeakSet()))
  if (done.has(style) || !style.module) return
  done.add(style)
  const element = doc.createElement('style')
  element.setAttribute('data-highlight', theme.name)
  element.textContent = style.module.getRules()
  doc.head.appendChild(element)
}

export function editorTheme(theme: Theme): Extension {
  const style = highlightStyle(theme)
  return [theme.type === 'dark' ? darkRules : lightRules, editorHighlighting(style, theme.type, plainClasses.get(style)!)]
}

// The editor's theme slot: the theme's rules and its syntax highlighting.
export function themeExtensions(theme: Theme): Extension {
  return editorTheme(theme)
}
