// @vitest-environment happy-dom
import { beforeEach, describe, expect, it } from 'vitest'
import { answerNext, calls, resetModel, transport } from '../workbench/model/testing'
import { deleteItems } from './actions'
import { listRemote, trees } from './index'

const filters = { showHidden: false, folderExcludes: [], fileExcludes: [], useGitignore: false }

describe('server folders in the tree', () => {
  beforeEach(() => {
    resetModel()
    transport().calls.length = 0
    transport()
      .on('ssh_list', () => [
        { name: 'b.txt', path: '/srv/b.txt', isDir: false, isLink: false, size: 3, modified: 1700000000, permissions: 420 },
        { name: '.hidden', path: '/srv/.hidden', isDir: false, isLink: false, size: 0, modified: null, permissions: null },
        { name: 'a-link', path: '/srv/a-link', isDir: true, isLink: true, size: 7, modified: 5, permissions: 511 },
        { name: 'z', path: '/srv/z', isDir: true, isLink: false, size: 0, modified: 5, permissions: 493 },
      ])
      .on('ssh_remove', () => null)
  })

  it('lists over the connection: folders first, hidden names by the settings, times in milliseconds', async () => {
    const entries = await listRemote('ssh://box/srv', filters)
    expect(calls('ssh_list').map((call) => call.body)).toEqual([{ id: 'box', path: '/srv' }])
    expect(entries).toEqual([
      { name: 'a-link', isDir: true, size: 7, modified: 5000, symlink: true },
      { name: 'z', isDir: true, size: 0, modified: 5000, symlink: false },
      { name: 'b.txt', isDir: false, size: 3, modified: 1700000000000, symlink: false },
    ])
    expect((await listRemote('ssh://box/srv', { ...filters, showHidden: true })).map((e) => e.name)).toContain('.hidden')
  })

  it('orders names as a local folder does: numbers by value, letters without case', async () => {
    const entry = (name: string) => ({ name, path: `/srv/${name}`, isDir: false, isLink: false, size: 0, modified: null, permissions: null })
    transport().on('ssh_list', () => ['file10', 'file2', 'File1', 'b', 'B'].map(entry))
    expect((await listRemote('ssh://box/srv', filters)).map((e) => e.name)).toEqual(['B', 'b', 'File1', 'file2', 'file10'])
  })

  it('removes server items with ssh_remove, never through the trash', async () => {
    const asked = deleteItems(trees.project, ['ssh://box/srv/b.txt'])
    await answerNext('trash')
    expect(await asked).toBe(true)
    expect(calls('ssh_remove').map((call) => call.body)).toEqual([{ id: 'box', path: '/srv/b.txt' }])
    expect(calls('fs_trash')).toEqual([])
  })
})
