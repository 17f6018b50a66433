// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { runToastAction, toasts } from '../dialogs/toasts'
import { translate } from '../i18n'
import { largeSavers, openLarge, saveTab, type LargeTab } from '../workbench/model'
import { calls, resetModel, transport } from '../workbench/model/testing'
import { LargeController } from './controller'
import { bindLargeSaver, largeSaveProgress } from './save'

const clean = { version: 3, len: 9, modified: false, canUndo: false, canRedo: false, editable: true, saving: false, change: null }

// A large tab with its view's controller, and a save the test ends when it wants.
async function largeTab() {
  const t = transport()
  t.on('large_open', () => ({ id: 7, path: '/w/big.log', size: 9, encoding: 'utf-8', bom: false, lineEnding: '\n', pending: null }))
  t.on('large_edit_state', () => clean)
  t.on('large_viewport', () => ({ lines: [], top: 0, status: { totalBytes: 9, scannedBytes: 9, knownLines: 1, lineCount: 1, complete: true } }))
  t.on('large_save_cancel', () => null)
  let progress = { written: 0, total: 0 }
  t.on('large_save_progress', () => progress)
  let finish: (outcome: unknown) => void = () => undefined
  t.on('large_save', () => new Promise((resolve, reject) => (finish = (o) => (o instanceof Error ? reject((o as Error & { reply: unknown }).reply) : resolve(o)))))
  const tab = (await openLarge('/w/big.log')) as LargeTab
  const view = LargeController.create(tab.info)
  view.edit = { ...clean, modified: true, version: 2 }
  bindLargeSaver(tab.id, view)
  return {
    tab,
    view,
    setProgress: (written: number, total: number) => void (progress = { written, total }),
    succeed: () => finish(true),
    fail: (reply: unknown) => finish(Object.assign(new Error('failed'), { reply })),
  }
}

beforeEach(() => {
  resetModel()
  vi.useFakeTimers()
})
afterEach(() => {
  vi.useRealTimers()
  largeSavers.clear()
})

describe('saving a large tab', () => {
  it('shows the progress of a long save with a cancel button, then takes the saved state', async () => {
    const s = await largeTab()
    const saved = saveTab(s.tab)
    await vi.advanceTimersByTimeAsync(0)
    expect(s.view.edit.saving).toBe(true)
    expect(calls('large_save')[0].body).toEqual({ id: 7, utf8: null })
    s.setProgress(25, 100)
    await vi.advanceTimersByTimeAsync(300)
    expect(largeSaveProgress.get(s.tab.id)).toEqual({ written: 25, total: 100 })
    expect(toasts).toHaveLength(0) // a quick save shows nothing
    await vi.advanceTimersByTimeAsync(450)
    expect(toasts.map((t) => t.text)).toEqual([translate('largeSave.progress', { name: 'big.log', pct: 25 })])
    s.setProgress(60, 100)
    await vi.advanceTimersByTimeAsync(150)
    expect(toasts.map((t) => t.text)).toEqual([translate('largeSave.progress', { name: 'big.log', pct: 60 })])

    s.succeed()
    expect(await saved).toBe(true)
    expect(toasts).toHaveLength(0)
    expect(largeSaveProgress.has(s.tab.id)).toBe(false)
    expect(s.view.edit).toEqual(clean)
    await vi.advanceTimersByTimeAsync(1000)
    expect(calls('large_save_progress').length).toBeLessThan(8) // polling stopped with the save
  })

  it.each([
    ['save.cancelled', 'info', translate('error.save.cancelled')],
    ['save.noSpace', 'error', translate('error.save', { name: 'big.log', detail: translate('error.save.noSpace') })],
    ['save.changedOutside', 'error', translate('error.save', { name: 'big.log', detail: translate('largeSave.changedOutside') })],
  ])('reports %s in the words of the dictionary', async (rudi, kind, text) => {
    const s = await largeTab()
    const saved = saveTab(s.tab)
    await vi.advanceTimersByTimeAsync(0)
    if (rudi === 'save.cancelled') {
      await vi.advanceTimersByTimeAsync(800)
      runToastAction(toasts[0], toasts[0].actions![0])
      await vi.advanceTimersByTimeAsync(0)
      expect(calls('large_save_cancel')[0].body).toEqual({ id: 7 })
    }
    s.fail({ rudi, message: rudi, detail: '/w/big.log' })
    expect(await saved).toBe(false)
    expect(toasts.map((t) => [t.kind, t.text])).toEqual([[kind, text]])
    expect(s.view.edit.saving).toBe(false)
  })

  it('saves nothing for a read-only view and forgets the saver of a view that went', async () => {
    const s = await largeTab()
    bindLargeSaver(s.tab.id, LargeController.create(s.tab.info, true))
    expect(await saveTab(s.tab)).toBe(false)
    bindLargeSaver(s.tab.id, null)
    expect(largeSavers.has(s.tab.id)).toBe(false)
    expect(calls('large_save')).toHaveLength(0)
  })
})
