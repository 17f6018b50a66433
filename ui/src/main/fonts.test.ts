// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from 'vitest'
import { dropAbsentStackFonts, withoutAbsentFonts } from './fonts'
import { appearanceProperties } from './appearance'

const UI = "system-ui, -apple-system, 'Segoe UI', Roboto, 'Helvetica Neue', Arial, sans-serif"

describe('font stacks without the absent families', () => {
  it.each([
    ['absent families go, the rest keep their place and spelling', UI, ['system-ui', '-apple-system', 'Segoe UI', 'Roboto', 'Helvetica Neue'], 'Arial, sans-serif'],
    ['names match ignoring case, quotes and blanks', `"segoe   ui", 'Roboto', Arial`, ['Segoe UI', 'ROBOTO'], 'Arial'],
    ['nothing absent leaves the text as it is', UI, [], UI],
    ['a stack nothing would be left of stays whole', "'Segoe UI', Roboto", ['Segoe UI', 'Roboto'], "'Segoe UI', Roboto"],
    ['a name is compared whole, not in part', "'Segoe UI Symbol', Arial", ['Segoe UI'], "'Segoe UI Symbol', Arial"],
    ['commas and escapes inside quotes are part of the name', `'Odd, Name', 'It\\'s', Arial`, ["It's"], "'Odd, Name', Arial"],
    ['an unclosed quote is not taken apart', "'Segoe UI, Arial", ['Segoe UI'], "'Segoe UI, Arial"],
    ['an empty entry is not taken apart', 'Roboto,, Arial', ['Roboto'], 'Roboto,, Arial'],
  ])('%s', (_what, stack, absent, expected) => {
    expect(withoutAbsentFonts(stack, absent)).toBe(expected)
  })
})

describe('the page told which families are absent', () => {
  afterEach(() => {
    delete window.__UVO_SHELL__
    document.documentElement.removeAttribute('style')
  })

  const CODE = "'JetBrains Mono', 'Cascadia Rudi', Consolas, Menlo, 'DejaVu Sans Mono', monospace"
  const root = document.documentElement.style

  it('sets the stacks again without them, and leaves them alone outside the desktop', () => {
    root.setProperty('--font-ui', UI)
    root.setProperty('--font-rudi', CODE)
    dropAbsentStackFonts(window)
    expect(root.getPropertyValue('--font-ui')).toBe(UI)
    expect(root.getPropertyValue('--font-rudi')).toBe(CODE)

    window.__UVO_SHELL__ = { kind: 'desktop', label: 'main', absentFonts: ['system-ui', 'Roboto', 'Cascadia Rudi', 'Menlo'] }
    dropAbsentStackFonts(window)
    expect(root.getPropertyValue('--font-ui')).toBe("-apple-system, 'Segoe UI', 'Helvetica Neue', Arial, sans-serif")
    // The settings' face still comes first once they set it.
    expect(root.getPropertyValue('--font-rudi')).toBe("var(--font-code, 'JetBrains Mono', Consolas, 'DejaVu Sans Mono', monospace)")
  })

  it('leaves the code stack alone once the settings have set their face', () => {
    root.setProperty('--font-rudi', CODE)
    root.setProperty('--font-code', "'Fira Code', monospace")
    window.__UVO_SHELL__ = { kind: 'desktop', label: 'main', absentFonts: ['Cascadia Rudi'] }
    dropAbsentStackFonts(window)
    expect(root.getPropertyValue('--font-rudi')).toBe(CODE)
  })

  it('leaves the absent families out of the code fallback, never the chosen face', () => {
    window.__UVO_SHELL__ = { kind: 'desktop', label: 'main', absentFonts: ['Consolas', 'Menlo', 'Fira Code'] }
    expect(appearanceProperties({ font_face: 'Fira Code' })['--font-code']).toBe(
      "'Fira Code', 'JetBrains Mono', 'DejaVu Sans Mono', monospace",
    )
  })
})
