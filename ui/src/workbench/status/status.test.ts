// @vitest-environment happy-dom
import { mount } from '@vue/test-utils'
import { beforeEach, describe, expect, it } from 'vitest'
import { nextTick } from 'vue'

import { plural, translate } from '../../i18n'
import { contextMenuState } from '../../commands/menus/menu'
import { activateTab, caretInfo, largeTabFor, openPath, workspace } from '../model'
import { defaultConnection, ssh } from '../../ssh/store'
import { calls, fakeDisk, resetModel, transport, header, openedText } from '../model/testing'
import { durationText, encodingLabel, largeLinesText, pathPieces, selectionText, sizeText } from './labels'
import StatusBar from './StatusBar.vue'

describe('status texts', () => {
  it.each([
    ['D:\\proj\\src\\a.php', ['D:\\proj'], ['proj', 'src', 'a.php']],
    ['D:\\other\\b.txt', ['D:\\proj'], ['D:', 'other', 'b.txt']],
    ['/home/me/Site/x.php', ['/home/me/site'], ['home', 'me', 'Site', 'x.php']],
    ['/home/me/site/x.php', ['/home/me/site'], ['site', 'x.php']],
    ['/srv/a.txt', [], ['srv', 'a.txt']],
  ])('path %s under %j', (path, folders, pieces) => {
    expect(pathPieces(path, folders)).toEqual(pieces)
  })

  it.each([
    ['utf-16le', false, 'UTF-16 LE'],
    ['utf-16le', true, 'UTF-16 LE'],
    ['utf-8', true, 'UTF-8 com BOM'],
    ['utf-8', false, 'UTF-8'],
    ['koi8-r', false, 'KOI8-R'],
  ])('encoding %s with mark %s is %s', (encoding, bom, label) => {
    expect(encodingLabel(encoding, bom)).toBe(label)
  })

  it.each([
    [512, '512 B'],
    [1536, '1.5 KB'],
    [5 * 1024 * 1024, '5.0 MB'],
    [3 * 2 ** 30, '3.00 GB'],
  ])('%d bytes read %s', (bytes, text) => {
    expect(sizeText(bytes, 'en')).toBe(text)
  })

  it('counts selections, large-file indexing and viewport times', () => {
    expect(selectionText({ selections: 2, selected: 10, selectedLines: 2 }, plural)).toBe('2 cursors, 2 lines, 10 chars')
    expect(selectionText({ selections: 1, selected: 0, selectedLines: 0 }, plural)).toBe('')
    expect(largeLinesText({ complete: false, scannedBytes: 512, totalBytes: 2048, knownLines: 7 }, translate, plural)).toBe('Indexing 25% · 7 lines so far')
    expect(largeLinesText({ complete: true, scannedBytes: 1, totalBytes: 1, knownLines: 1, lineCount: 1 }, translate, plural)).toBe('1 line')
    expect(durationText(3.14, 'en')).toBe('3.1 ms')
    expect(durationText(42.6, 'en')).toBe('43 ms')
  })
})

describe('status bar', () => {
  beforeEach(() => resetModel())

  it('shows a text tab and changes its line ending only when it differs', async () => {
    fakeDisk({ '/p/src/a.txt': 'one\ntwo\n' })
    workspace.folders = ['/p']
    const tab = await openPath('/p/src/a.txt')
    const w = mount(StatusBar, { props: { coreVersion: '0.8.3', coreMemoryMb: 41.6 }, attachTo: document.body })
    await nextTick()
    expect(w.findAll('.status__piece').map((p) => p.text())).toEqual(['p', 'src', 'a.txt'])
    expect(w.find('[data-test="encoding"]').text()).toBe('UTF-8')
    expect(w.text()).toContain('Core memory: 42 MB')
    await w.find('[data-test="line-ending"]').trigger('click')
    const items = contextMenuState.value!.items as { label: string; checked?: boolean; run: () => void }[]
    items[0].run()
    expect(tab!.dirty).toBe(false)
    items[1].run()
    await nextTick()
    expect(tab!.dirty).toBe(true)
    expect(w.find('[data-test="line-ending"]').text()).toBe('CRLF')
    w.unmount()
  })

  it("names a huge server file's place by its connection and writes out bytes that are not UTF-8", async () => {
    ssh.connections = [{ ...defaultConnection('cmxrinyy7mbbd'), name: 'staging' }]
    const large = largeTabFor({ id: 'L1', path: 'ssh://cmxrinyy7mbbd/srv/logs/caf\udce9.log', size: 2 ** 31, encoding: 'utf-8', bom: false } as never, 'caf\udce9.log')
    workspace.groups[0].tabs.push(large)
    activateTab(large.id)
    const w = mount(StatusBar, { props: { coreVersion: '0.8.3', coreMemoryMb: null }, attachTo: document.body })
    await nextTick()
    expect(w.findAll('.status__piece').map((p) => p.text())).toEqual(['staging', 'srv', 'logs', 'caf\\xE9.log'])

    fakeDisk({ '/p/na\udce9ve.txt': 'x\n' })
    workspace.folders = ['/p']
    await openPath('/p/na\udce9ve.txt')
    await nextTick()
    expect(w.findAll('.status__piece').map((p) => p.text())).toEqual(['p', 'na\\xE9ve.txt'])
    w.unmount()
    ssh.connections = []
  })

  it('reopening a file that grew past the limits opens it in the large view', async () => {
    fakeDisk({ '/p/big.log': 'small' })
    const tab = await openPath('/p/big.log')
    transport().on('text_open', ({ body }) => {
      const b = body as { maxBytes: number | null }
      expect(b.maxBytes).toBeGreaterThan(0)
      return openedText(header('/p/big.log', 'large', { size: 2 ** 31 }), '')
    })
    transport().on('large_open', () => ({ id: 'L1', path: '/p/big.log', size: 2 ** 31, encoding: 'utf-8', bom: false }))
    const { reopenWithEncoding } = await import('./reopen')
    await reopenWithEncoding(tab as never, 'windows-1252')
    expect(calls('text_open').at(-1)!.body).toMatchObject({ encoding: 'windows-1252' })
    expect(workspace.groups[0].tabs.some((t) => t.kind === 'large')).toBe(true)
    void caretInfo
  })
})
