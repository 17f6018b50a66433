// @vitest-environment happy-dom
import { beforeEach, describe, expect, it } from 'vitest'
import { openLarge, type LargeTab } from '../workbench/model'
import { answerNext, calls, resetModel, transport } from '../workbench/model/testing'
import { offerUtf8 } from './commands'
import { LargeController } from './controller'

const state = { version: 1, len: 9, modified: false, canUndo: false, canRedo: false, editable: true, saving: false, change: null }

beforeEach(() => resetModel())

describe('a character the large file cannot hold', () => {
  it('offers to save the file as UTF-8, and the tab reads it so afterwards', async () => {
    const t = transport()
    t.on('large_open', () => ({ id: 4, path: '/w/latin.log', size: 9, encoding: 'iso-8859-1', bom: false, lineEnding: '\n', pending: null }))
    t.on('large_edit_state', () => state)
    t.on('large_viewport', () => ({ lines: [], top: 0, status: { totalBytes: 9, scannedBytes: 9, knownLines: 1, lineCount: 1, complete: true } }))
    t.on('large_save_progress', () => null)
    t.on('large_save', () => true)
    t.on('large_edit', () => Promise.reject({ rudi: 'edit.unencodable', message: '€', detail: '€' }))
    const tab = (await openLarge('/w/latin.log')) as LargeTab
    const view = LargeController.create(tab.info)
    const hooks = { doc: () => tab.info, query: () => view.search.query, openSearch: () => undefined }
    let offered = ''
    view.onUnencodable = (character) => void (offered = character)
    await view.type('€')
    expect(offered).toBe('€')

    const done = offerUtf8(view, hooks, '€')
    expect(await answerNext('utf8')).toBe('Characters outside the encoding')
    await done
    expect(calls('large_save').map((c) => c.body)).toEqual([{ id: 4, utf8: true }])
    expect(view.encoding).toBe('utf-8')
    const live = (await import('../workbench/model')).findTab(tab.id) as LargeTab
    expect(live.info.encoding).toBe('utf-8')
  })
})
