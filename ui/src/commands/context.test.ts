// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from 'vitest'

import { settings } from '../settings'
import { evaluateContext, terminalFilter } from './context'

function focusIn(html: string): void {
  document.body.innerHTML = html
  document.querySelector<HTMLElement>('[data-focus]')!.focus()
}

afterEach(() => {
  document.body.innerHTML = ''
})

describe('context names', () => {
  const editor = '<div class="cm-editor"><div class="cm-content" contenteditable="true" data-focus tabindex="0"></div></div>'
  const editorPanel = '<div class="cm-editor"><div class="cm-panels"><div class="cm-search"><input data-focus></div></div></div>'
  const toolInput = '<div class="tool-window tool-window--left"><input data-focus></div>'
  const terminal = '<div class="tool-window"><div class="terminal-host"><textarea data-focus></textarea></div></div>'
  const large = '<div class="large"><textarea class="input" data-focus></textarea></div>'
  it.each([
    [editor, ['editorFocus']],
    [editorPanel, ['textInputFocus', 'findFocus']],
    [toolInput, ['textInputFocus', 'toolWindowFocus']],
    [terminal, ['textInputFocus', 'toolWindowFocus', 'terminalFocus']],
    [large, ['editorFocus']],
  ])('%s gives %j', (html, expected) => {
    focusIn(html)
    const names = ['editorFocus', 'textInputFocus', 'findFocus', 'toolWindowFocus', 'terminalFocus']
    expect(names.filter(evaluateContext)).toEqual(expected)
    expect(evaluateContext('noSuchName')).toBe(false)
    expect(evaluateContext('constructor')).toBe(false)
  })

  it('keeps a focused terminal\'s keys for its shell unless meant for it or let through', () => {
    const save = { keys: 'ctrl+s', command: 'file.save' }
    const copy = { keys: 'ctrl+shift+c', command: 'terminal.copy', when: 'terminalFocus' }
    const pull = { keys: 'ctrl+t', command: 'git.pull', when: '!terminalFocus' }
    focusIn('<div class="terminal-host"><textarea data-focus></textarea></div>')
    settings.terminal_passthrough_commands = ['git.pull']
    expect([save, copy, pull].map(terminalFilter)).toEqual([false, true, true])
    focusIn(editor)
    expect([save, copy, pull].map(terminalFilter)).toEqual([true, true, true])
  })
})
