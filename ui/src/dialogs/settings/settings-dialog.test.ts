import { describe, expect, it } from 'vitest'

import { dictionaries } from '../../i18n/dictionaries'
import { defaultSettings } from '../../settings/store'
import { offeredEntries, offeredSections, settingsEntries, type SettingEntry } from './entries'
import {
  addListItems,
  displayValue,
  entryMatches,
  numberSymbols,
  readTypedNumber,
  settleNumber,
  splitArgs,
  joinArgs,
  withChange,
  zoomedSize,
} from './values'

const en = dictionaries.en
const pt = dictionaries['pt-BR']
const tEn = (key: string, values?: Record<string, unknown>) =>
  (en[key] ?? key).replace(/\{(\w+)\}/g, (_, name) => String(values?.[name] ?? ''))
const tPt = (key: string) => pt[key] ?? key
const entry = (key: string) => settingsEntries.find((e) => e.key === key) as SettingEntry

describe('settings entries', () => {
  it('names real settings, each with its label and description texts', () => {
    for (const e of settingsEntries) {
      expect(defaultSettings, e.key).toHaveProperty(e.key)
      expect(en, e.key).toHaveProperty(`set.${e.key}`)
      if (e.desc) expect(en, e.key).toHaveProperty(`set.${e.key}.desc`)
      if (e.control.type === 'select')
        for (const o of e.control.options) if (o.key) expect(en, o.label).toHaveProperty(o.label)
    }
  })

  it('leaves the desktop-only rows and sections out on a phone', () => {
    expect(offeredSections(true)).not.toContain('agent')
    expect(offeredSections(true)).not.toContain('associations')
    const keys = offeredEntries(true).map((e) => e.key)
    expect(keys).not.toContain('tray_close')
    expect(keys).not.toContain('terminal_profile')
    expect(keys).toContain('tab_size')
    expect(offeredEntries(false)).toHaveLength(settingsEntries.length)
  })
})

describe('pending changes', () => {
  it('drops a change back to the stored value', () => {
    const stored = { word_wrap: false, rulers: [80] }
    let pending = withChange({}, stored, 'word_wrap', true)
    expect(pending).toEqual({ word_wrap: true })
    pending = withChange(pending, stored, 'word_wrap', false)
    expect(pending).toEqual({})
    expect(withChange({}, stored, 'rulers', [80])).toEqual({})
  })
})

describe('typed numbers', () => {
  const pt = numberSymbols('pt-BR')
  const enSymbols = numberSymbols('en')
  const lineHeight = entry('line_height').control as Extract<SettingEntry['control'], { type: 'number' }>
  const tabSize = entry('tab_size').control as Extract<SettingEntry['control'], { type: 'number' }>
  const threshold = entry('large_file_threshold_mb').control as Extract<SettingEntry['control'], { type: 'number' }>
  it.each([
    ['1.5', lineHeight, pt, 1.5],
    ['1,5', lineHeight, pt, 1.5],
    ['1.25', lineHeight, pt, 1.3],
    ['0.5', lineHeight, enSymbols, 1],
    ['12.000', threshold, pt, 4096],
    ['2.000', threshold, pt, 2000],
    ['1,000', threshold, enSymbols, 1000],
    [' 7 ', tabSize, enSymbols, 7],
    ['99', tabSize, enSymbols, 16],
  ] as const)('"%s" settles to the value the field keeps', (typed, control, symbols, expected) => {
    const n = readTypedNumber(typed, (control.step ?? 1) < 1, symbols)
    expect(n).not.toBeNull()
    expect(settleNumber(n as number, control)).toBe(expected)
  })

  it.each(['', 'abc', '1.2.3x', '--1'])('"%s" changes nothing', (typed) => {
    expect(readTypedNumber(typed, true, enSymbols)).toBeNull()
  })
})

describe('lists and profiles', () => {
  it('adds typed pieces to a number list, sorted, without duplicates or nonsense', () => {
    expect(addListItems([], '120, 80, 80, x, 0', true)).toEqual([80, 120])
    expect(addListItems(['node_modules'], 'vendor, node_modules, ,dist', false)).toEqual(['node_modules', 'vendor', 'dist'])
  })

  it('writes and reads a profile argument line', () => {
    expect(joinArgs(['-a', 'two words', '-x'])).toBe('-a "two words" -x')
    expect(splitArgs(`-a "two words" 'single quoted' plain`)).toEqual(['-a', 'two words', 'single quoted', 'plain'])
  })
})

describe('display texts and search', () => {
  it.each([
    ['word_wrap', true, 'On'],
    ['draw_white_space', 'all', 'Always'],
    ['default_encoding', 'utf-8', 'UTF-8'],
    ['tree_icon_size', 0, '0 (follows the font)'],
    ['font_size', 15, '15 px'],
    ['line_height', 1.5, '1.5'],
    ['rulers', [], 'no items'],
    ['rulers', [80, 120], '80, 120'],
    ['terminal_profile', '', 'Automatic (…)'],
    ['terminal_profile', 'custom:PHP', 'PHP'],
    ['terminal_custom_profiles', [], 'No profiles of your own.'],
    ['terminal_font_face', '', 'same as the editor'],
  ] as const)('%s = %j shows %s', (key, value, text) => {
    expect(displayValue(entry(key), value, tEn, 'en')).toBe(text)
  })

  it('finds rows without regard to accents, case, language or by key', () => {
    const spaces = entry('draw_white_space')
    expect(entryMatches(spaces, 'ESPAÇOS', tPt)).toBe(true)
    expect(entryMatches(spaces, 'espacos', tPt)).toBe(true)
    expect(entryMatches(entry('tab_size'), 'tab_size', tPt)).toBe(true)
    expect(entryMatches(entry('tab_size'), 'tab_size', tEn)).toBe(true)
    expect(entryMatches(entry('tab_size'), 'minimap', tEn)).toBe(false)
  })

  it('clamps a zoomed size into the font range', () => {
    expect(zoomedSize(70, 3)).toBe(72)
    expect(zoomedSize(9, -5)).toBe(8)
  })
})
