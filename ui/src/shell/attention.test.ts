// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest'

import { transport } from '../workbench/model/testing'
import { requestWindowAttention } from './attention'

afterEach(() => vi.restoreAllMocks())

describe('asking for the user\'s attention', () => {
  it('sets the window\'s hint only while it lacks the focus, and clears it once the focus is back', () => {
    const asked: unknown[] = []
    transport().on('plugin:window|request_user_attention', ({ body }) => {
      asked.push((body as { value: unknown }).value)
      return null
    })
    const focus = vi.spyOn(document, 'hasFocus').mockReturnValue(true)
    requestWindowAttention('critical')
    expect(asked).toEqual([])
    focus.mockReturnValue(false)
    requestWindowAttention('informational')
    requestWindowAttention('critical')
    expect(asked).toEqual([2, 1])
    window.dispatchEvent(new Event('focus'))
    expect(asked).toEqual([2, 1, null])
    window.dispatchEvent(new Event('focus'))
    expect(asked).toEqual([2, 1, null])
  })
})
