import { describe, expect, it } from 'vitest'
import { terminalRenderer } from './renderer'

describe('terminalRenderer', () => {
  it.each([
    ['auto', 'Linux x86_64', 'dom'],
    ['auto', 'Win32', 'webgl'],
    ['auto', 'MacIntel', 'webgl'],
    [undefined, 'Linux aarch64', 'dom'],
    ['webgl', 'Linux x86_64', 'webgl'],
    ['dom', 'Win32', 'dom'],
    ['something else', 'MacIntel', 'webgl'],
  ])('%s on %s draws with %s', (choice, platform, want) => {
    expect(terminalRenderer(choice, platform)).toBe(want)
  })
})
