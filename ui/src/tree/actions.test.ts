// @vitest-environment happy-dom
import { beforeEach, describe, expect, it } from 'vitest'
import { toasts } from '../dialogs/toasts'
import { openPath, tabPath, workspace } from '../workbench/model'
import { calls, fakeDisk, resetModel, transport } from '../workbench/model/testing'
import { moveIntoFolder } from './actions'

describe('moving dragged items into a folder of the same tree', () => {
  let disk: ReturnType<typeof fakeDisk>['disk']
  beforeEach(() => {
    resetModel()
    toasts.splice(0)
    transport().calls.length = 0
    ;({ disk } = fakeDisk({ '/p/a.txt': 'a', '/p/sub/b.txt': 'b' }))
    transport()
      .on('tree_list', () => [])
      .on('fs_move', ({ body }) => {
        const { paths, target } = body as { paths: string[]; target: string }
        for (const path of paths) {
          const file = disk.get(path)!
          disk.delete(path)
          disk.set(`${target}/${path.slice(path.lastIndexOf('/') + 1)}`, file)
        }
        return null
      })
  })

  it('moves them and the open file follows to its new place', async () => {
    await openPath('/p/a.txt')
    expect(await moveIntoFolder(['/p/a.txt'], '/p/sub')).toBe(true)
    expect(calls('fs_move').map((call) => call.body)).toEqual([{ paths: ['/p/a.txt'], target: '/p/sub' }])
    expect(workspace.groups[0].tabs.map((tab) => tabPath(tab))).toEqual(['/p/sub/a.txt'])
  })

  it('leaves items already in the folder alone, and refuses while an open file among them is changed', async () => {
    expect(await moveIntoFolder(['/p/sub/b.txt'], '/p/sub')).toBe(false)
    const tab = await openPath('/p/a.txt')
    tab!.dirty = true
    expect(await moveIntoFolder(['/p/a.txt'], '/p/sub')).toBe(false)
    expect(calls('fs_move')).toEqual([])
    expect(toasts.map((t) => t.kind)).toEqual(['error'])
    expect(tabPath(tab!)).toBe('/p/a.txt')
  })
})
