// Saving a large document from the workbench: each large view registers a saver for its tab,
// which writes the document through `large_save`, follows the write every 150 ms and offers to
// cancel it while it runs, and reports failures in the words of the dictionaries.
import { reactive } from 'vue'
import { backend } from '../backend'
import { dismissToastsWithKey, showToast, toasts } from '../dialogs/toasts'
import { errorText, translate } from '../i18n'
import { findTab, largeSavers } from '../workbench/model'
import type { EditState, LargeController } from './controller'

export const SAVE_POLL_MS = 150
// A save this quick needs no progress on screen.
const PROGRESS_AFTER_MS = 600

export interface SaveProgress {
  written: number
  total: number
}

/** The running saves by tab id; `total` is 0 until the first chunk is out. */
export const largeSaveProgress = reactive(new Map<string, SaveProgress>())

function code(error: unknown): string | undefined {
  return typeof error === 'object' && error !== null ? (error as { rudi?: string }).rudi : undefined
}

function percent(p: SaveProgress): number {
  return p.total > 0 ? Math.min(100, Math.floor((p.written * 100) / p.total)) : 0
}

function report(error: unknown, name: string): void {
  const rudi = code(error)
  if (rudi === 'save.cancelled') {
    showToast(errorText(error), 'info')
    return
  }
  // For a UTF-16 file the edits are safe in the working copy; the words for a server file's
  // conflict would mislead here.
  const detail = rudi === 'save.changedOutside' ? translate('largeSave.changedOutside') : errorText(error)
  showToast(translate('error.save', { name, detail }), 'error', { timeout: 8000 })
}

/**
 * Runs one write of a large document (a save, a replace-all, a range export) while its progress
 * is followed every 150 ms and, once it takes a while, shown with a cancel button. Failures are
 * reported in the dictionaries' words; answers the write's result, or undefined when it failed.
 */
export async function withSaveProgress<T>(tabId: string, id: number | string, name: string, write: () => Promise<T>): Promise<T | undefined> {
  const key = `large-save-${tabId}`
  const began = Date.now()
  let toastId: number | null = null
  let cancelled = false
  let timer: ReturnType<typeof setTimeout> | null = null
  largeSaveProgress.set(tabId, { written: 0, total: 0 })

  const show = (p: SaveProgress) => {
    const text = translate('largeSave.progress', { name, pct: percent(p) })
    const shown = toastId === null ? undefined : toasts.find((t) => t.id === toastId)
    if (shown) {
      shown.text = text
      return
    }
    if (toastId !== null) return // dismissed by the user: not shown again
    toastId = showToast(text, 'info', {
      timeout: 0,
      key,
      actions: [
        {
          label: translate('largeSave.cancel'),
          run: () => {
            cancelled = true
            void backend.largeSaveCancel(id).catch(() => undefined)
          },
        },
      ],
    })
  }
  const poll = async () => {
    timer = null
    let p: SaveProgress | null = null
    try {
      p = (await backend.largeSaveProgress(id)) as SaveProgress | null
    } catch {
      /* the next poll asks again */
    }
    if (!largeSaveProgress.has(tabId)) return
    if (p) {
      largeSaveProgress.set(tabId, p)
      if (!cancelled && Date.now() - began >= PROGRESS_AFTER_MS) show(p)
    }
    timer = setTimeout(() => void poll(), SAVE_POLL_MS)
  }
  timer = setTimeout(() => void poll(), SAVE_POLL_MS)
  try {
    return await write()
  } catch (error) {
    report(error, name)
    return undefined
  } finally {
    if (timer) clearTimeout(timer)
    largeSaveProgress.delete(tabId)
    dismissToastsWithKey(key)
  }
}

/** After a write that reopened the document under its id: its rows and its state anew. */
export async function reloadAfterWrite(id: number | string, view: LargeController): Promise<void> {
  try {
    view.edit = (await backend.largeEditState(id)) as EditState
  } catch {
    view.edit = { ...view.edit, saving: false }
  }
  await view.refresh()
}

/** Writes the tab's large document to its file; answers whether the file holds the document. */
export async function saveLarge(tabId: string, view: LargeController, utf8 = false): Promise<boolean> {
  const tab = findTab(tabId)
  if (tab?.kind !== 'large' || view.readonly) return false
  const id = tab.info.id
  view.edit = { ...view.edit, saving: true }
  const saved = await withSaveProgress(tabId, id, tab.title, async () => {
    await (utf8 ? backend.largeSave(id, true) : backend.largeSave(id))
    return true
  })
  // The id now names the document reopened over the written file.
  await reloadAfterWrite(id, view)
  return saved === true
}

/** Registers (or with null removes) the saver of a large tab's view. */
export function bindLargeSaver(tabId: string, view: LargeController | null): void {
  if (!view) {
    largeSavers.delete(tabId)
    return
  }
  largeSavers.set(tabId, () => saveLarge(tabId, view))
}
