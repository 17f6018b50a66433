import { describe, expect, it, vi } from 'vitest'
import { FolderTree, isInside, parentOf, validName, type TreeEntry } from './tree'

const dir = (name: string): TreeEntry => ({ name, isDir: true, size: 0, modified: 0, symlink: false })
const file = (name: string): TreeEntry => ({ name, isDir: false, size: 1, modified: 0, symlink: false })

function fakeDisk(folders: Record<string, TreeEntry[]>) {
  const list = vi.fn(async (path: string) => {
    const entries = folders[path]
    if (!entries) throw { rudi: 'io', message: 'not a folder' }
    return entries
  })
  const filters = { showHidden: true, folderExcludes: [], fileExcludes: [], useGitignore: false }
  return { list, tree: new FolderTree(list, () => filters) }
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0))

describe('FolderTree', () => {
  it('lists roots, expands folders on demand and flattens rows by depth', async () => {
    const { tree, list } = fakeDisk({ '/p': [dir('src'), file('a.txt')], '/p/src': [file('b.ts')] })
    tree.setRoots(['/p'])
    await flush()
    expect(tree.rows().map((r) => [r.name, r.depth])).toEqual([['p', 0], ['src', 1], ['a.txt', 1]])
    await tree.toggle('/p/src')
    expect(tree.rows().map((r) => r.path)).toEqual(['/p', '/p/src', '/p/src/b.ts', '/p/a.txt'])
    await tree.toggle('/p/src')
    expect(tree.rows()).toHaveLength(3)
    // A folder once read is not read again on reopening.
    await tree.toggle('/p/src')
    expect(list).toHaveBeenCalledTimes(2)
  })

  it("leaves out the program's own temporary siblings, and only those", async () => {
    const names = [
      '.big.txt.uvo-code-bak-0a1b2c3d',
      '.big.txt.uvo-code-tmp-ffffffff',
      '.id_ed25519.uvo-code-tmp',
      '.notes.md.uvo-code-old',
      // Look-alikes of the user's own stay.
      'big.txt.uvo-code-bak-0a1b2c3d',
      '.big.txt.uvo-code-bak-0A1B2C3D',
      '.big.txt.uvo-code-draft-0a1b2c3d',
      '.hidden',
    ]
    const { tree } = fakeDisk({ '/p': names.map(file) })
    tree.setRoots(['/p'])
    await flush()
    expect(tree.rows().slice(1).map((r) => r.name)).toEqual(names.slice(4))
  })

  it('refreshes only the changed folders it shows, and forgets a folder that vanished', async () => {
    const disk: Record<string, TreeEntry[]> = { '/p': [dir('src')], '/p/src': [file('b.ts')] }
    const { tree, list } = fakeDisk(disk)
    tree.setRoots(['/p'])
    await flush()
    await tree.expand('/p/src')
    disk['/p/src'] = [file('b.ts'), file('c.ts')]
    await tree.refresh(['/p/src/', '/elsewhere'])
    expect(tree.rows().map((r) => r.name)).toEqual(['p', 'src', 'b.ts', 'c.ts'])
    expect(list.mock.calls.map((c) => c[0])).toEqual(['/p', '/p/src', '/p/src'])
    delete disk['/p/src']
    disk['/p'] = []
    await tree.refresh(['/p', '/p/src'])
    expect(tree.rows().map((r) => r.name)).toEqual(['p'])
  })

  it('shows why a listing failed instead of an empty folder, and lists it again when asked', async () => {
    const disk: Record<string, TreeEntry[]> = { '/p': [dir('src')] }
    const { tree } = fakeDisk(disk)
    tree.setRoots(['/p'])
    await flush()
    await tree.expand('/p/src')
    const src = tree.rows().find((r) => r.path === '/p/src')
    expect(src).toMatchObject({ expanded: true, error: expect.stringMatching(/^Disk error/) })
    // Closed, the folder keeps no message; opened again, it is read again.
    tree.collapse('/p/src')
    expect(tree.rows().find((r) => r.path === '/p/src')?.error).toBeNull()
    disk['/p/src'] = [file('b.ts')]
    await tree.toggle('/p/src')
    expect(tree.rows().map((r) => [r.name, r.error])).toEqual([['p', null], ['src', null], ['b.ts', null]])
  })

  it('lists a folder whose listing failed again on Refresh, on a change there and when its server is back', async () => {
    const disk: Record<string, TreeEntry[]> = { 'ssh://box/srv': [dir('logs')], '/p': [dir('src')] }
    const { tree, list } = fakeDisk(disk)
    tree.setRoots(['ssh://box/srv', '/p', 'ssh://other/x'])
    await flush()
    await tree.expand('ssh://box/srv/logs')
    await tree.expand('/p/src')
    expect(tree.rows().find((r) => r.path === 'ssh://box/srv/logs')?.error).toBeTruthy()

    disk['ssh://box/srv/logs'] = [file('a.log')]
    await tree.retryFailed((path) => path.startsWith('ssh://box/'))
    expect(tree.rows().find((r) => r.path === 'ssh://box/srv/logs/a.log')).toBeTruthy()
    // Only the failed folders of that server: the others are not read again.
    expect(list.mock.calls.filter((c) => c[0] === '/p/src' || c[0] === 'ssh://other/x')).toHaveLength(2)

    disk['/p/src'] = [file('b.ts')]
    await tree.refresh(['/p/src'])
    expect(tree.rows().find((r) => r.path === '/p/src/b.ts')).toBeTruthy()

    disk['ssh://other/x'] = [file('c.txt')]
    await tree.reloadAll()
    expect(tree.rows().map((r) => r.error)).toEqual(tree.rows().map(() => null))
    expect(tree.rows().find((r) => r.path === 'ssh://other/x/c.txt')).toBeTruthy()
  })

  it('reveals a deep path by opening its folders and selecting it', async () => {
    const { tree } = fakeDisk({ '/p': [dir('a')], '/p/a': [dir('b')], '/p/a/b': [file('c.txt')] })
    tree.setRoots(['/p'])
    expect(await tree.reveal('/p/a/b/c.txt', true)).toBe(true)
    expect(tree.state.selected).toBe('/p/a/b/c.txt')
    expect(tree.rows().map((r) => r.path)).toContain('/p/a/b/c.txt')
    expect(await tree.reveal('/q/x', true)).toBe(false)
  })

  it('moves the selection with the navigation keys', async () => {
    const { tree } = fakeDisk({ '/p': [dir('a'), file('z')], '/p/a': [file('x')] })
    tree.setRoots(['/p'])
    await flush()
    const cases: [string, string][] = [
      ['ArrowDown', '/p'],
      ['ArrowDown', '/p/a'],
      ['ArrowRight', '/p/a'], // opens it
      ['ArrowRight', '/p/a/x'], // goes into it
      ['ArrowLeft', '/p/a'], // a file goes to its parent
      ['ArrowLeft', '/p/a'], // an open folder closes
      ['ArrowDown', '/p/z'],
      ['ArrowDown', '/p/z'],
      ['Home', '/p'],
      ['End', '/p/z'],
    ]
    for (const [key, expected] of cases) {
      if (key === 'ArrowLeft' || key === 'ArrowRight') await tree.sideways(key)
      else tree.step(key as 'ArrowUp')
      expect(tree.state.selected, key).toBe(expected)
    }
    expect(tree.expanded.has('/p/a')).toBe(false)
  })
})

describe('paths', () => {
  it.each([
    ['/p/a/b', '/p', true],
    ['/p', '/p', true],
    ['/pa/b', '/p', false],
    ['/p/b', '/p/', true],
  ])('isInside(%s, %s) is %s', (path, folder, expected) => {
    expect(isInside(path, folder)).toBe(expected)
  })

  it('draws any stretch of rows, across open folders, the same as the whole list', async () => {
    const { tree } = fakeDisk({
      '/p': [dir('a'), dir('b'), dir('c'), file('x.txt'), file('y.txt')],
      '/p/a': [file('a1'), dir('deep'), file('a2')],
      '/p/a/deep': [file('d1')],
      '/p/c': [],
    })
    tree.setRoots(['/p'])
    await flush()
    await tree.expand('/p/a')
    await tree.expand('/p/a/deep')
    await tree.expand('/p/c')
    const whole = ['/p', '/p/a', '/p/a/a1', '/p/a/deep', '/p/a/deep/d1', '/p/a/a2', '/p/b', '/p/c', '/p/x.txt', '/p/y.txt']
    const view = tree.view()
    expect(view.count).toBe(whole.length)
    for (let first = 0; first <= whole.length; first++)
      for (let last = first; last <= whole.length + 2; last++)
        expect(view.slice(first, last).map((r) => r.path)).toEqual(whole.slice(first, last))
    whole.forEach((path, i) => expect(view.indexOf(path)).toBe(i))
    expect(view.indexOf('/p/b/none')).toBe(-1)
    expect(view.slice(0, whole.length).map((r) => [r.depth, r.expanded])).toEqual([
      [0, true], [1, true], [2, false], [2, true], [3, false], [2, false], [1, false], [1, true], [1, false], [1, false],
    ])
  })

  it('parents and names', () => {
    expect(parentOf('/p/a/b.txt')).toBe('/p/a')
    expect(parentOf('/p')).toBe('/')
    expect(['ok.txt', '..', '.', 'a/b', '  ', 'spaced name'].map(validName)).toEqual([true, false, false, false, false, true])
  })
})
