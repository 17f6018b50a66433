// Word completion: the provider that the language features register, the document's own words
// as its fallback, and words of the other open documents.
import {
  acceptCompletion,
  closeCompletion,
  completeAnyWord,
  completionStatus,
  currentCompletions,
  moveCompletionSelection,
  selectedCompletionIndex,
  type Completion,
  type CompletionContext,
  type CompletionResult,
} from '@codemirror/autocomplete'
import { language } from '@codemirror/language'
import { EditorState, type Text } from '@codemirror/state'
import { EditorView, type Command } from '@codemirror/view'
import { settings } from '../settings'
import { documentFacet, editorHooks } from './hooks'

export const MAX_TYPING_CHARS = 2_000_000
export const WORD_SCAN_CHARS = 400_000
export const WORD_LIMIT = 5000
export const OTHER_OPTIONS_LIMIT = 400

const PROSE = new Set(['markdown', 'log', ''])
const WORD = /[\p{L}_$][\p{L}\p{N}_$]{2,}/gu
const TYPED = /[\p{L}\p{N}_$]+$/u

const wordLists = new WeakMap<Text, string[]>()

// The distinct words of a text in order of first appearance, computed once per text.
export function wordList(text: Text): string[] {
  let words = wordLists.get(text)
  if (words) return words
  const seen = new Set<string>()
  const head = text.sliceString(0, WORD_SCAN_CHARS)
  for (const found of head.matchAll(WORD)) {
    seen.add(found[0])
    if (seen.size > WORD_LIMIT) break
  }
  words = [...seen]
  wordLists.set(text, words)
  return words
}

// The texts the other-documents source scans; the workbench supplies the open documents'.
let otherTexts: () => readonly Text[] = () => []
export function setOtherTexts(provider: () => readonly Text[]): void {
  otherTexts = provider
}

export function mainSource(context: CompletionContext): CompletionResult | null | Promise<CompletionResult | null> {
  const { state } = context
  if (!context.explicit) {
    if (settings.auto_complete === false || state.selection.ranges.length > 1 || state.doc.length > MAX_TYPING_CHARS) return null
    const lang = state.facet(language)
    if ((!lang || PROSE.has(lang.name)) && settings.auto_complete_in_text !== true) return null
  }
  const provider = editorHooks.complete
  const answer = provider ? provider(context) : null
  if (answer && typeof (answer as Promise<unknown>).then === 'function')
    return (answer as Promise<CompletionResult | null>).then((result) => result ?? completeAnyWord(context))
  return answer ?? completeAnyWord(context)
}

export function otherDocumentsSource(context: CompletionContext): CompletionResult | null {
  const { state } = context
  if (settings.auto_complete_other_files === false || state.selection.ranges.length > 1) return null
  const doc = state.facet(documentFacet)
  if (!doc) return null
  if (!context.explicit && settings.auto_complete_in_text !== true && (settings.auto_complete === false || ['markdown', 'log', 'plaintext'].includes(doc.language)))
    return null
  const typed = TYPED.exec(state.sliceDoc(Math.max(0, context.pos - 200), context.pos))?.[0] ?? ''
  if (!typed || (typed.length < 2 && !context.explicit)) return null
  // The document's own words are read only once another document offers a word: a scan of the
  // whole text at every key would cost more than the rest of the keystroke.
  let own: Set<string> | null = null
  const first = typed[0].toLowerCase()
  const lowerTyped = typed.toLowerCase()
  const offered = new Set<string>()
  const options: Completion[] = []
  for (const text of otherTexts()) {
    if (text === state.doc) continue
    for (const word of wordList(text)) {
      if (options.length >= OTHER_OPTIONS_LIMIT) break
      if (offered.has(word) || word.toLowerCase() === lowerTyped || word[0].toLowerCase() !== first) continue
      own ??= new Set(wordList(state.doc))
      if (own.has(word)) continue
      offered.add(word)
      options.push({ label: word, type: 'text', boost: -30, detail: '↗' })
    }
  }
  if (!options.length) return null
  return { from: context.pos - typed.length, options, validFor: /^[\p{L}\p{N}_$]*$/u }
}

// Tab takes an option of an open list, the first when none is selected.
export const tabAccept: Command = (view) => {
  if (completionStatus(view.state) !== 'active') return false
  if (selectedCompletionIndex(view.state) === null) moveCompletionSelection(true)(view)
  return acceptCompletion(view)
}

// A second cursor closes the list: completion acts at one place only. A query merely pending
// (typing at many cursors starts one) is left to end: closing it at once would cost a second
// whole-selection update before the key's frame is painted, and a list it opens is closed then.
export const multiCursorCloser = EditorView.updateListener.of((update) => {
  const { state } = update
  if (state.selection.ranges.length > 1 && (completionStatus(state) === 'active' || currentCompletions(state).length > 0))
    queueMicrotask(() => closeCompletion(update.view))
})

// Every language gets both sources beside its own data.
export const completionSources = EditorState.languageData.of(() => [{ autocomplete: mainSource }, { autocomplete: otherDocumentsSource }])
