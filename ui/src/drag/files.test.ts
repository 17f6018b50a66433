// @vitest-environment happy-dom
import { beforeEach, describe, expect, it } from 'vitest'
import { nextTick } from 'vue'
import { answerDialog, currentDialog } from '../dialogs/queue'
import { workspace } from '../workbench/model'
import { calls, fakeDisk, resetModel, transport } from '../workbench/model/testing'
import { dropFiles } from './files'

const settle = () => new Promise((resolve) => setTimeout(resolve, 0))

describe('files dropped on the window by another program', () => {
  let points: [number, number][]
  let under: Element | null
  beforeEach(() => {
    resetModel()
    transport().calls.length = 0
    document.body.innerHTML = `
      <div class="row" data-path="/p/src" data-dir=""></div>
      <div class="row" data-path="/p/src/a.txt"></div>
      <div id="editor"></div>`
    points = []
    document.elementFromPoint = (x: number, y: number) => {
      points.push([x, y])
      return under
    }
    Object.defineProperty(window, 'devicePixelRatio', { value: 2, configurable: true })
  })

  it.each([
    { on: '/p/src', folder: '/p/src' },
    { on: '/p/src/a.txt', folder: '/p/src' },
  ])('on the tree row $on they are copied into $folder; taken names are replaced when asked', async ({ on, folder }) => {
    under = document.querySelector(`[data-path="${on}"]`)
    transport()
      .on('fs_copy_into', ({ body }) => {
        const { paths, overwrite } = body as { paths: string[]; overwrite: boolean }
        return overwrite ? { copied: paths, conflicts: [] } : { copied: ['/p/src/new.txt'], conflicts: ['/p/src/old.txt'] }
      })
      .on('tree_list', () => [])
    const done = dropFiles(['/home/u/new.txt', '/home/u/old.txt'], { x: 200, y: 100 })
    await settle()
    await nextTick()
    expect(currentDialog.value?.message).toContain('old.txt')
    answerDialog('replace')
    await done
    expect(points).toEqual([[100, 50]])
    expect(calls('fs_copy_into').map((call) => call.body)).toEqual([
      { paths: ['/home/u/new.txt', '/home/u/old.txt'], target: folder, overwrite: false },
      { paths: ['/home/u/old.txt'], target: folder, overwrite: true },
    ])
  })

  it.each([
    { on: 'ssh://box/srv', folder: '/srv' },
    { on: 'ssh://box/srv/a.txt', folder: '/srv' },
  ])('on the server row $on they are uploaded into $folder, never copied here', async ({ on, folder }) => {
    document.body.innerHTML = `
      <div class="row" data-path="ssh://box/srv" data-dir=""></div>
      <div class="row" data-path="ssh://box/srv/a.txt"></div>`
    under = document.querySelector(`[data-path="${on}"]`)
    const sent: Record<string, unknown>[] = []
    transport()
      .on('ssh_transfer_check', () => [])
      .on('ssh_transfer', ({ body }) => {
        sent.push(body as Record<string, unknown>)
        return { files: 1, folders: 0, bytes: 1, skipped: 0, targets: [] }
      })
    await dropFiles(['/home/u/new.txt'], { x: 20, y: 20 })
    await settle()
    expect(calls('fs_copy_into')).toEqual([])
    expect(sent).toHaveLength(1)
    expect(sent[0]).toMatchObject({ connection: 'box', direction: 'upload', sources: ['/home/u/new.txt'], target: folder })
  })

  it('elsewhere a folder opens as the project and files open as tabs', async () => {
    under = document.getElementById('editor')
    fakeDisk({ '/home/u/notes.txt': 'hello' })
    transport()
      .on('tree_list', ({ body }) => {
        if ((body as { path: string }).path !== '/home/u/proj') throw { rudi: 'io', message: 'not a folder', detail: null }
        return []
      })
      .on('tree_watch', () => null)
    await dropFiles(['/home/u/proj', '/home/u/notes.txt'], { x: 10, y: 10 })
    expect(workspace.folders).toEqual(['/home/u/proj'])
    expect(workspace.groups[0].tabs.map((tab) => tab.title)).toEqual(['notes.txt'])
    expect(calls('fs_copy_into')).toEqual([])
  })
})
