import { describe, expect, it } from 'vitest'

import { checkLikely, formName, renameState, type RenameHit, type RenamePlan } from './state'

describe('the PHP rename', () => {
  it('writes the new name in the form of each hit', () => {
    expect(formName('name', 'UserCard')).toBe('UserCard')
    expect(formName('kebab', 'UserCard')).toBe('user-card')
    expect(formName('lower', 'UserCard')).toBe('usercard')
    expect(formName('kebab', 'ÉtatCivil')).toBe('état-civil')
  })

  it('checks the certain and probable hits, never the maybes', () => {
    const hit = (certainty: RenameHit['certainty']): RenameHit => ({
      line: 1, from: 0, to: 1, old: 'A', form: 'name', certainty, place: 'rudi', text: 'A', ranges: [[0, 1]], offset: 0,
    })
    renameState.plan = {
      outcome: 'found', symbol: 'class', name: 'A', display: 'A', fileRename: null, warnings: [], truncated: false,
      files: [{ path: '/p/a.php', hits: [hit('certain'), hit('maybe'), hit('probable')] }],
    } satisfies RenamePlan
    renameState.checked = new Set()
    checkLikely()
    expect([...renameState.checked].sort()).toEqual(['/p/a.php#0', '/p/a.php#2'])
  })
})
