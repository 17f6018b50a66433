// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { toasts } from '../dialogs/toasts'
import { clipboardText, copyToClipboard } from './clipboard'
import { calls, resetModel, transport } from './model/testing'

describe('the clipboard of a browser tab', () => {
  beforeEach(() => {
    resetModel()
    transport().on('clipboard_text', () => 'the back end machine').on('clipboard_set_text', () => null)
  })
  afterEach(() => vi.restoreAllMocks())

  it('reads the browser clipboard, and a refusal is told instead of pasting the back end one', async () => {
    vi.spyOn(navigator.clipboard, 'readText').mockResolvedValue('from the browser')
    expect(await clipboardText()).toBe('from the browser')

    vi.spyOn(navigator.clipboard, 'readText').mockRejectedValue(new Error('not allowed'))
    expect(await clipboardText()).toBe('')
    expect(toasts.at(-1)?.text).toContain('does not let this page read the clipboard')
    expect(calls('clipboard_text')).toHaveLength(0)
  })

  it("writes the program's own copies to the browser clipboard, and says when they did not get there", async () => {
    const written: string[] = []
    vi.spyOn(navigator.clipboard, 'writeText').mockImplementation(async (text: string) => void written.push(text))
    expect(await copyToClipboard('ssh-ed25519 AAAA')).toBe(true)
    expect(written).toEqual(['ssh-ed25519 AAAA'])

    vi.spyOn(navigator.clipboard, 'writeText').mockRejectedValue(new Error('not allowed'))
    expect(await copyToClipboard('lost')).toBe(false)
    expect(calls('clipboard_set_text')).toHaveLength(0)
  })
})
