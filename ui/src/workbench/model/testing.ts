// Test support: the page's memory transport answering as the back end would, and a fresh model.
import { answerDialog, currentDialog } from '../../dialogs/queue'
import { toasts } from '../../dialogs/toasts'
import { MemoryTransport, shell } from '../../shell'
import { currentProject } from './projects'
import { recentFiles } from './recent'
import { pendingRecovery, pendingReveal, imagePreview, untitledCounter } from './tabs'
import type { Fingerprint, TextHeader } from './types'
import { groupViews, newGroup, recentlyUsed, tabEditors, workspace } from './workspace'

const utf8 = new TextEncoder()

export function transport(): MemoryTransport {
  return shell().transport as MemoryTransport
}

export function fingerprint(size: number, modified = '1'): Fingerprint {
  return { size, modified, fileId: '7', samples: 0 }
}

export function header(path: string, kind: TextHeader['kind'] = 'text', extra: Partial<TextHeader> = {}): TextHeader {
  return {
    kind,
    path,
    name: path.slice(path.lastIndexOf('/') + 1),
    size: 10,
    encoding: kind === 'text' ? 'utf-8' : null,
    bom: false,
    lineEnding: kind === 'text' ? 'lf' : null,
    lossy: false,
    readonly: false,
    fingerprint: kind === 'text' ? fingerprint(10) : null,
    ...extra,
  }
}

export function openedText(head: TextHeader, text = ''): Uint8Array {
  const json = utf8.encode(JSON.stringify(head))
  const body = utf8.encode(text)
  const out = new Uint8Array(4 + json.length + body.length)
  new DataView(out.buffer).setUint32(0, json.length, true)
  out.set(json, 4)
  out.set(body, 4 + json.length)
  return out
}

// A disk of files for `text_open`, `text_changed` and `text_save`: path → text and fingerprint.
export function fakeDisk(files: Record<string, string>) {
  const disk = new Map(Object.entries(files).map(([path, text]) => [path, { text, fp: fingerprint(text.length) }]))
  const t = transport()
  t.on('text_open', ({ body }) => {
    const path = (body as { path: string }).path
    const file = disk.get(path)
    if (!file) throw { rudi: 'io', message: `No such file or directory (os error 2)`, detail: null }
    return openedText(header(path, 'text', { fingerprint: file.fp, size: file.text.length }), file.text)
  })
  t.on('text_changed', ({ body }) => {
    const { path, expected } = body as { path: string; expected: Fingerprint }
    const file = disk.get(path)
    return !file || JSON.stringify(file.fp) !== JSON.stringify(expected)
  })
  let writes = 0
  t.on('text_save', ({ body, headers }) => {
    const meta = JSON.parse(decodeURIComponent(headers['x-meta']))
    const file = disk.get(meta.path)
    if (meta.expected && !file) throw { rudi: 'save.originalMissing', message: 'gone', detail: null }
    if (meta.expected && JSON.stringify(file!.fp) !== JSON.stringify(meta.expected))
      throw { rudi: 'save.originalChanged', message: 'changed', detail: null }
    if (!meta.expected && file && !meta.overwrite) throw { rudi: 'save.exists', message: 'exists', detail: null }
    writes += 1
    const text = new TextDecoder().decode(body as Uint8Array)
    const fp = fingerprint(text.length, `w${writes}`)
    disk.set(meta.path, { text, fp })
    return { path: meta.path, name: meta.path.slice(meta.path.lastIndexOf('/') + 1), fingerprint: fp }
  })
  return {
    disk,
    // Another program writes the file.
    change(path: string, text: string) {
      disk.set(path, { text, fp: fingerprint(text.length, `x${text.length}`) })
    },
  }
}

export function calls(command: string) {
  return transport().calls.filter((call) => call.command === command)
}

export function resetModel(): void {
  workspace.groups = [newGroup()]
  workspace.activeGroup = 0
  workspace.layout = '1'
  workspace.sizes = [1]
  workspace.folders = []
  currentProject.value = null
  groupViews.clear()
  tabEditors.clear()
  recentlyUsed.value = []
  recentFiles.value = []
  pendingRecovery.value = null
  pendingReveal.value = null
  imagePreview.value = null
  untitledCounter.value = 0
  toasts.splice(0, toasts.length)
  while (currentDialog.value) answerDialog(currentDialog.value.cancel ?? 'cancel')
  transport().calls.length = 0
}

// Waits for the next question dialog and answers it; gives the question's title.
export async function answerNext(id: string): Promise<string> {
  for (let i = 0; i < 100 && !currentDialog.value; i++) await new Promise((resolve) => setTimeout(resolve, 0))
  const dialog = currentDialog.value
  if (!dialog) throw new Error('no question was asked')
  answerDialog(id)
  return dialog.title
}
