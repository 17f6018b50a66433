// @vitest-environment happy-dom
import { beforeEach, describe, expect, it } from 'vitest'

import { batchDialogRequest } from '../batch/state'
import { isEntry, type MenuEntry } from '../commands/menus/menu'
import { terminalMenuItems } from './menu'
import { terminals, terminalTitle, type TerminalRecord } from './state'

function record(key: string, name: string, status: TerminalRecord['status'], customTitle: string | null = null): TerminalRecord {
  return { key, name, customTitle, status, group: 1, exitCode: null, cwd: null, kind: 'shell', pathStyle: 'unix', options: {} }
}

const entry = (key: string, label: string) =>
  terminalMenuItems(key).filter(isEntry).find((i) => i.label === label) as MenuEntry | undefined

beforeEach(() => {
  terminals.splice(0, terminals.length)
  batchDialogRequest.value = null
})

describe('a terminal\'s context menu', () => {
  it('offers commands in a batch for that terminal only while it runs', async () => {
    terminals.push(record('t1', 'bash', 'running'), record('t2', 'bash', 'exited'))
    expect(entry('t2', 'Commands in a batch…')?.disabled).toBe(true)
    const item = entry('t1', 'Commands in a batch…')
    expect(item?.disabled).toBe(false)
    await item!.run!()
    expect(batchDialogRequest.value?.key).toBe('t1')
    expect(batchDialogRequest.value?.pick).toBeFalsy()
    expect(terminalMenuItems('t9')).toEqual([])
  })
})

describe('terminal titles', () => {
  it('gives the custom title, else the name numbered among the untitled of that name', () => {
    terminals.push(record('t1', 'bash', 'running'), record('t2', 'bash', 'running', 'prod-web'), record('t3', 'bash', 'running'))
    expect(terminals.map(terminalTitle)).toEqual(['bash', 'prod-web', 'bash (2)'])
  })
})
