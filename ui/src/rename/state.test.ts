import { describe, expect, it, vi } from 'vitest'

const calls: unknown[][] = []
vi.mock('../backend', () => ({
  backend: {
    renameApply: (files: { path: string }[]) => (calls.push(['renameApply', files.map((f) => f.path)]), Promise.resolve({ files: files.length, edits: 1, skipped: [] })),
    fsRename: (...args: unknown[]) => (calls.push(['fsRename', ...args]), Promise.resolve(null)),
    sshRename: (...args: unknown[]) => (calls.push(['sshRename', ...args]), Promise.resolve(null)),
    fsExists: (paths: string[]) => (looks.fail ? Promise.reject(looks.fail) : Promise.resolve(paths.map((p) => (existing.has(p) ? 'file' : null)))),
    sshList: (id: string, dir: string) =>
      looks.fail
        ? Promise.reject(looks.fail)
        : Promise.resolve([...existing].filter((p) => p.startsWith(`ssh://${id}${dir}/`)).map((p) => ({ name: p.slice(p.lastIndexOf('/') + 1) }))),
  },
}))
const existing = new Set<string>()
const looks: { fail: unknown } = { fail: null }

import { toasts } from '../dialogs/toasts'
import { applyRename, checkLikely, formName, leftOverPlan, renameState, type RenameHit, type RenamePlan } from './state'
import { defaultConnection, ssh } from '../ssh/store'

// The class Invoice of the file `from` in `dir`, one certain hit checked, to be renamed Bill with
// its file.
function planInvoiceToBill(from: string, dir: string): void {
  const hit: RenameHit = { line: 4, from: 6, to: 13, old: 'Invoice', form: 'name', certainty: 'certain', place: 'rudi', text: '', ranges: [], offset: 0 }
  renameState.plan = {
    outcome: 'found', symbol: 'class', name: 'Invoice', display: 'App\\Invoice', warnings: [], truncated: false, taken: [],
    fileRename: { from, dir, name: 'Invoice.php', suffix: '.php' },
    files: [{ path: from, hits: [hit] }],
  } satisfies RenamePlan
  renameState.checked = new Set([from + '#0'])
  renameState.current = 'Invoice'
  renameState.newName = 'Bill'
  renameState.planned = 'Bill'
  renameState.renameFile = true
}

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
      outcome: 'found', symbol: 'class', name: 'A', display: 'A', fileRename: null, warnings: [], truncated: false, taken: [],
      files: [{ path: '/p/a.php', hits: [hit('certain'), hit('maybe'), hit('probable')] }],
    } satisfies RenamePlan
    renameState.checked = new Set()
    checkLikely()
    expect([...renameState.checked].sort()).toEqual(['/p/a.php#0', '/p/a.php#2'])
  })

  it('renames the class file on its server for a server plan, on this computer otherwise', async () => {
    const cases = [
      { dir: 'ssh://c1/srv/shop/app', want: ['sshRename', 'c1', '/srv/shop/app/Invoice.php', '/srv/shop/app/Bill.php'] },
      { dir: '/home/me/shop/app/', want: ['fsRename', '/home/me/shop/app/Invoice.php', '/home/me/shop/app/Bill.php'] },
    ]
    for (const { dir, want } of cases) {
      const from = dir.replace(/\/$/, '') + '/Invoice.php'
      calls.length = 0
      planInvoiceToBill(from, dir)
      expect(await applyRename()).toBe(true)
      expect(calls).toEqual([['renameApply', [from]], want])
    }
  })

  it('refuses to rename the class file onto a file that exists, and writes nothing', async () => {
    for (const dir of ['ssh://c1/srv/shop/app', '/home/me/shop/app']) {
      existing.add(`${dir}/Bill.php`)
      calls.length = 0
      planInvoiceToBill(`${dir}/Invoice.php`, dir)
      expect(await applyRename()).toBe(false)
      expect(renameState.problem).toBe('rename.invalid.fileTaken')
      expect(calls).toEqual([])
      existing.clear()
    }
  })

  it.each([
    ['on a server whose folder cannot be read', 'ssh://c1/srv/shop/app', { rudi: 'ssh.sftp', message: 'permission denied' }, '/srv/shop/app/Bill.php', 'permission denied'],
    ['on a server that went away', 'ssh://c1/srv/shop/app', { rudi: 'ssh.offline', message: 'not connected: c1' }, '/srv/shop/app/Bill.php', 'not connected: c1'],
    ['on this computer', '/home/me/shop/app', new Error('input/output error'), '/home/me/shop/app/Bill.php', 'input/output error'],
  ])('says it could not check the file name %s, and writes nothing', async (_where, dir, failure, shown, reason) => {
    looks.fail = failure
    toasts.splice(0)
    calls.length = 0
    planInvoiceToBill(`${dir}/Invoice.php`, dir)
    renameState.problem = null
    expect(await applyRename()).toBe(false)
    looks.fail = null
    expect(calls).toEqual([])
    expect(renameState.problem).toBeNull()
    expect(toasts.map((t) => [t.text, t.kind])).toEqual([[`Could not check whether ${shown} exists: ${reason}. Nothing was renamed.`, 'error']])
  })

  it('writes nothing for a plan with files on a read-only connection', async () => {
    const from = 'ssh://c1/srv/shop/app/Invoice.php'
    ssh.connections = [{ ...defaultConnection('c1'), readOnly: true }]
    calls.length = 0
    planInvoiceToBill(from, 'ssh://c1/srv/shop/app')
    expect(await applyRename()).toBe(false)
    expect(calls).toEqual([])
    ssh.connections = []
  })

  it('after applying, says how many listed uses it left and leads back to them where they now stand', async () => {
    // One line "$money = new Money(Money::ZERO); // Money" with three hits; the first is written as
    // Cash, the two others are left; a server file's hit is left too.
    const line = '$money = new Money(Money::ZERO); // Money'
    const at = (n: number) => { let i = -1; for (let k = 0; k <= n; k++) i = line.indexOf('Money', i + 1); return i }
    const hit = (n: number, certainty: RenameHit['certainty'], offset = 0): RenameHit => ({
      line: 3, from: at(n), to: at(n) + 5, old: 'Money', form: 'name', certainty, place: 'rudi', text: line.slice(offset), ranges: [[at(n) - offset, at(n) - offset + 5]], offset,
    })
    const plan: RenamePlan = {
      outcome: 'found', symbol: 'class', name: 'Money', display: 'App\\Money', fileRename: null, warnings: [], truncated: false, taken: [],
      files: [
        { path: '/p/a.php', hits: [hit(0, 'certain'), hit(1, 'probable'), hit(2, 'maybe', 9)] },
        { path: 'ssh://c1/srv/b.php', hits: [hit(0, 'maybe')] },
      ],
    }
    const left = leftOverPlan(plan, new Set(['/p/a.php#0']), 'Cash', new Set())
    const cashLine = line.replace('Money(', 'Cash(')
    expect(left?.files.map((f) => f.hits.map((h) => [h.from, h.to, h.offset, h.text.slice(h.ranges[0][0], h.ranges[0][1]), h.text]))).toEqual([
      [
        [cashLine.indexOf('Money'), cashLine.indexOf('Money') + 5, 0, 'Money', cashLine],
        [cashLine.lastIndexOf('Money'), cashLine.lastIndexOf('Money') + 5, 9, 'Money', cashLine.slice(9)],
      ],
      [[at(0), at(0) + 5, 0, 'Money', line]],
    ])
    // A file that was not written keeps its places.
    expect(leftOverPlan(plan, new Set(['/p/a.php#0']), 'Cash', new Set(['/p/a.php']))?.files[0].hits[0].from).toBe(at(1))
    expect(leftOverPlan(plan, new Set(['/p/a.php#0', '/p/a.php#1', '/p/a.php#2', 'ssh://c1/srv/b.php#0']), 'Cash', new Set())).toBeNull()

    // The apply's sentence: the count and the way back, never a bare success.
    toasts.splice(0)
    renameState.plan = plan
    renameState.checked = new Set(['/p/a.php#0'])
    renameState.current = 'Money'
    renameState.newName = 'Cash'
    renameState.planned = 'Cash'
    expect(await applyRename()).toBe(true)
    expect(toasts.map((t) => [t.text, t.kind, t.actions?.map((a) => a.label)])).toEqual([
      ['Renamed: 1 changes in 1 files. 3 possible uses were left unchanged:', 'warning', ['review them']],
    ])
    toasts[0].actions?.[0].run()
    expect(renameState.open).toBe(true)
    expect(renameState.plan?.files.map((f) => f.hits.length)).toEqual([2, 1])
    expect(renameState.checked.size).toBe(0)
    expect(renameState.newName).toBe('Cash')
  })
})
