// The extensions every document state is built from: the base set shared by all documents, and
// the twelve compartments whose contents follow the settings and the document's format.
import {
  Compartment,
  EditorState,
  type Extension,
  type StateEffect,
} from '@codemirror/state'
import {
  crosshairCursor,
  dropCursor,
  EditorView,
  highlightSpecialChars,
  highlightWhitespace,
  keymap,
  lineNumbers,
  rectangularSelection,
  tooltips,
} from '@codemirror/view'
import {
  foldKeymap,
  indentOnInput,
  indentUnit,
} from '@codemirror/language'
import { defaultKeymap, history, historyKeymap, indentLess } from '@codemirror/commands'
import { highlightSelectionMatches, search } from '@codemirror/search'
import {
  autocompletion,
  closeBrackets,
  closeBracketsKeymap,
  completionKeymap,
} from '@codemirror/autocomplete'
import type { JsonObject } from '../settings/jsonc'
import type { DocFormat } from '../workbench/model/types'
import { currentTheme, type Theme } from '../themes/theme'
import { themeExtensions } from '../themes/editor'
import { editorHooks } from './hooks'
import { foldGutter } from './foldGutter'
import { indentationFolding, insertIndentation } from './indent'
import { completionSources, multiCursorCloser, tabAccept } from './complete'
import { focusKeepsSelection, manyCursorFastPath, selectionDrawing, selectionHistory, selectionStack } from './cursors'
import { altShiftClickAddsCursor } from './mouse'
import { createFindBar, findBarStyle } from './findbar'
import { bookmarkGutter, gitGutter } from './gutters'
import { minimap } from './minimap'
import { clipboardRecorder } from './operations'
import { stickyScroll } from './sticky'
import { activeLineGutterInView, activeLineInView, bracketMatchingInView } from './inView'

export const compartmentKeys = [
  'language',
  'theme',
  'wrap',
  'indent',
  'readOnly',
  'lineHighlight',
  'whitespace',
  'brackets',
  'rulers',
  'minimap',
  'infoColumns',
  'complete',
] as const
export type CompartmentKey = (typeof compartmentKeys)[number]

// Created once and shared by every document, so one effect list fits any state.
export const compartments = Object.fromEntries(
  compartmentKeys.map((key) => [key, new Compartment()]),
) as Record<CompartmentKey, Compartment>

// The fold gutter's marker: "⌄" over an open range, "›" beside a folded one.
export function foldMarker(open: boolean): HTMLElement {
  const marker = document.createElement('span')
  marker.className = `cm-fold-marker ${open ? 'is-open' : 'is-closed'}`
  marker.textContent = open ? '⌄' : '›'
  return marker
}

// One 1px guide per column, drawn as background layers of the content.
export function rulers(columns: unknown): Extension {
  const list = Array.isArray(columns)
    ? columns.filter((column): column is number => typeof column === 'number' && column > 0)
    : []
  if (list.length === 0) return []
  const layers = list.map(
    (n) =>
      `linear-gradient(to right, transparent calc(${n}ch + 6px), ` +
      `var(--editor-indent-guide) calc(${n}ch + 6px), var(--editor-indent-guide) calc(${n}ch + 7px), ` +
      `transparent calc(${n}ch + 7px))`,
  )
  return EditorView.contentAttributes.of({ style: `background-image: ${layers.join(', ')}` })
}

// Tooltips (completion, hover, diagnostics) live in the page's body: the editor contains its own
// layout, which would also keep them under whatever the workbench draws after the editor (the
// bottom tool window) where they reach past the editor's edge.
const tooltipsInPage: Extension = typeof document === 'undefined' ? [] : tooltips({ parent: document.body })

export function baseExtensions(): Extension[] {
  return [
    tooltipsInPage,
    highlightSpecialChars(),
    history({ minDepth: 10000 }),
    foldGutter(foldMarker),
    selectionDrawing(),
    dropCursor(),
    EditorState.allowMultipleSelections.of(true),
    indentOnInput(),
    bracketMatchingInView,
    completionSources,
    multiCursorCloser,
    indentationFolding,
    selectionHistory,
    bookmarkGutter,
    gitGutter,
    clipboardRecorder,
    rectangularSelection({
      eventFilter: (event) =>
        (event.button === 0 && event.altKey && !event.shiftKey) || event.button === 1,
    }),
    crosshairCursor({ key: 'Alt' }),
    EditorView.clickAddsSelectionRange.of((event) => event.altKey && event.shiftKey),
    altShiftClickAddsCursor,
    highlightSelectionMatches({ minSelectionLength: 2, maxMatches: 500 }),
    manyCursorFastPath,
    focusKeepsSelection,
    search({ top: true, createPanel: createFindBar }),
    keymap.of([
      { key: 'Tab', run: (view) => tabAccept(view) || insertIndentation(view) },
      { key: 'Shift-Tab', run: indentLess },
      ...closeBracketsKeymap,
      ...completionKeymap,
      ...defaultKeymap,
      ...historyKeymap,
      ...foldKeymap,
    ]),
    EditorView.contentAttributes.of({
      spellcheck: 'false',
      autocorrect: 'off',
      autocapitalize: 'off',
    }),
    selectionStack,
    findBarStyle,
    ...editorHooks.extensions,
    stickyScroll,
    lineNumbers(),
    activeLineGutterInView,
  ]
}

function positiveInt(value: unknown, fallback: number): number {
  return typeof value === 'number' && Number.isInteger(value) && value > 0 ? value : fallback
}

// The content of each compartment, in the order they enter the state; the theme is the one in
// effect unless another is given.
export function compartmentValues(
  settings: JsonObject,
  format: DocFormat,
  languageExt: Extension,
  theme: Theme = currentTheme.value,
): [CompartmentKey, Extension][] {
  const size = positiveInt(format.indentSize, 4)
  const wrap = format.wrap ?? settings.word_wrap === true
  const enter = settings.auto_complete_enter === true
  return [
    ['language', languageExt],
    ['theme', themeExtensions(theme)],
    ['wrap', wrap ? EditorView.lineWrapping : []],
    [
      'indent',
      [EditorState.tabSize.of(size), indentUnit.of(format.useTabs ? '\t' : ' '.repeat(size))],
    ],
    ['readOnly', EditorState.readOnly.of(format.readonly)],
    ['lineHighlight', settings.highlight_line === true ? activeLineInView : []],
    ['whitespace', settings.draw_white_space === 'all' ? highlightWhitespace() : []],
    ['brackets', settings.auto_close_brackets === true ? closeBrackets() : []],
    ['rulers', rulers(settings.rulers)],
    ['minimap', settings.minimap === true ? minimap() : []],
    [
      'infoColumns',
      format.infoColumns ? [] : EditorView.editorAttributes.of({ class: 'cm-no-info-columns' }),
    ],
    [
      'complete',
      autocompletion({
        activateOnTyping: settings.auto_complete !== false,
        selectOnOpen: enter,
        interactionDelay: enter ? 75 : 0,
        maxRenderedOptions: 60,
      }),
    ],
  ]
}

export function initialCompartments(
  settings: JsonObject,
  format: DocFormat,
  languageExt: Extension,
  theme: Theme = currentTheme.value,
): Extension[] {
  return compartmentValues(settings, format, languageExt, theme).map(([key, value]) =>
    compartments[key].of(value),
  )
}

export function reconfigureCompartments(
  settings: JsonObject,
  format: DocFormat,
  languageExt: Extension,
  theme: Theme = currentTheme.value,
): StateEffect<unknown>[] {
  return compartmentValues(settings, format, languageExt, theme).map(([key, value]) =>
    compartments[key].reconfigure(value),
  )
}
