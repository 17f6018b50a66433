// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from 'vitest'
import { autocompletion, CompletionContext, completionStatus, currentCompletions, type CompletionResult } from '@codemirror/autocomplete'
import { EditorView } from '@codemirror/view'
import { EditorSelection, EditorState, Text, type Extension } from '@codemirror/state'
import { javascript } from '@codemirror/lang-javascript'
import { markdown } from '@codemirror/lang-markdown'
import { settings } from '../settings'
import { eventually } from '../testing'
import type { TextDocument } from '../workbench/model/types'
import { mainSource, multiCursorCloser, otherDocumentsSource, setOtherTexts, wordList } from './complete'
import { documentFacet, editorHooks } from './hooks'

const saved = { ...settings }
afterEach(() => {
  for (const key of Object.keys(settings)) delete settings[key]
  Object.assign(settings, saved)
  editorHooks.complete = null
  setOtherTexts(() => [])
})

function stateOf(doc: string, extensions: Extension = [], language = 'javascript'): EditorState {
  const owner = { language, path: '/w/a', remote: null } as unknown as TextDocument
  return EditorState.create({ doc, selection: EditorSelection.cursor(doc.length), extensions: [EditorState.allowMultipleSelections.of(true), extensions, documentFacet.of(owner)] })
}

async function labels(result: CompletionResult | null | Promise<CompletionResult | null>): Promise<string[]> {
  const done = await result
  return done ? done.options.map((o) => o.label) : []
}

const context = (state: EditorState, explicit = false) => new CompletionContext(state, state.doc.length, explicit)

describe('word lists', () => {
  it('lists distinct words of three or more characters in order of first use', () => {
    expect(wordList(Text.of(['fooBar $el _x ab foo_bar fooBar ação 1abc']))).toEqual(['fooBar', '$el', 'foo_bar', 'ação', 'abc'])
  })

  it('is computed once per text', () => {
    const text = Text.of(['alpha beta'])
    expect(wordList(text)).toBe(wordList(text))
  })
})

describe('the main source', () => {
  it('offers the document’s words while typing in code', async () => {
    expect(await labels(mainSource(context(stateOf('counter count\nco', javascript()))))).toEqual(expect.arrayContaining(['counter', 'count']))
  })

  it('offers nothing while typing in Markdown until asked, or with the setting', async () => {
    const state = stateOf('counter\nco', markdown(), 'markdown')
    expect(await mainSource(context(state))).toBeNull()
    expect(await labels(mainSource(context(state, true)))).toContain('counter')
    settings.auto_complete_in_text = true
    expect(await labels(mainSource(context(state)))).toContain('counter')
  })

  it('offers nothing while typing with two cursors', async () => {
    const state = stateOf('counter co', javascript())
    const two = state.update({ selection: EditorSelection.create([EditorSelection.cursor(2), EditorSelection.cursor(10)]) }).state
    expect(await mainSource(new CompletionContext(two, 10, false))).toBeNull()
  })

  it('uses the provider’s answer, and the document’s words when it answers nothing', async () => {
    editorHooks.complete = () => Promise.resolve({ from: 0, options: [{ label: 'fromServer' }] })
    expect(await labels(mainSource(context(stateOf('counter co', javascript()))))).toEqual(['fromServer'])
    editorHooks.complete = () => Promise.resolve(null)
    expect(await labels(mainSource(context(stateOf('counter co', javascript()))))).toContain('counter')
  })
})

describe('the other-documents source', () => {
  const others = [Text.of(['cosmos cobalt copper Colour coffee']), Text.of(['cobalt concrete'])]

  it('offers words of other texts from two typed letters, not one, without the document’s own or repeats', async () => {
    setOtherTexts(() => others)
    const state = stateOf('coffee\nco')
    expect(await labels(otherDocumentsSource(context(state)))).toEqual(['cosmos', 'cobalt', 'copper', 'Colour', 'concrete'])
    expect(otherDocumentsSource(context(stateOf('coffee\nc')))).toBeNull()
    expect(await labels(otherDocumentsSource(context(stateOf('coffee\nc'), true)))).toContain('cosmos')
    const result = otherDocumentsSource(context(state))!
    expect(result.options[0]).toMatchObject({ type: 'text', boost: -30, detail: '↗' })
    expect(result.from).toBe(state.doc.length - 2)
  })

  it('skips the current text, plain text while typing, and the setting turned off', async () => {
    const state = stateOf('cobra co', [], 'plaintext')
    setOtherTexts(() => [state.doc, ...others])
    expect(otherDocumentsSource(context(state))).toBeNull()
    expect(await labels(otherDocumentsSource(context(state, true)))).not.toContain('cobra')
    settings.auto_complete_other_files = false
    expect(otherDocumentsSource(context(state, true))).toBeNull()
  })
})

describe('the list at several cursors', () => {
  let view: EditorView | null = null
  afterEach(() => {
    view?.destroy()
    view = null
  })

  it('is closed once it opens while typing at two cursors, and the query is let run', async () => {
    let asked = 0
    const source = (cx: CompletionContext): CompletionResult => {
      asked++
      return { from: cx.pos - 1, options: [{ label: 'alpha' }, { label: 'also' }] }
    }
    view = new EditorView({
      parent: document.body,
      state: EditorState.create({
        doc: '\n',
        selection: EditorSelection.create([EditorSelection.cursor(0), EditorSelection.cursor(1)]),
        extensions: [EditorState.allowMultipleSelections.of(true), autocompletion({ override: [source], activateOnTypingDelay: 0 }), multiCursorCloser],
      }),
    })
    view.dispatch(view.state.replaceSelection('a'), { userEvent: 'input.type' })
    // The typing leaves the query pending rather than closing it at once.
    expect(completionStatus(view.state)).toBe('pending')
    await eventually(() => expect(asked).toBe(1))
    await eventually(() => expect(completionStatus(view!.state)).toBeNull())
    expect(currentCompletions(view.state)).toEqual([])
  })
})
