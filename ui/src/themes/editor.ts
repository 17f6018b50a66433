// The editor's colours: a theme extension over the custom properties and the syntax highlight style
// built from a theme's token colours.
import type { Extension } from '@codemirror/state'
import { EditorView } from '@codemirror/view'
import { HighlightStyle, syntaxHighlighting } from '@codemirror/language'
import type { Theme } from './theme'

export function editorTheme(theme: Theme): Extension {
  return EditorView.theme({}, { dark: theme.type === 'dark' })
}

export function highlightStyle(_theme: Theme): HighlightStyle {
  return HighlightStyle.define([])
}

export function themeExtensions(theme: Theme): Extension {
  return [editorTheme(theme), syntaxHighlighting(highlightStyle(theme))]
}
