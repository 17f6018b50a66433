// The window's store of saved batches and recent runs, saving a batch with its header, and
// opening the batch dialog.
import { backend } from '../backend'
import { askText, askUser } from '../dialogs/queue'
import { showToast } from '../dialogs/toasts'
import { errorText, translate } from '../i18n'
import { activeTerminalKey, terminals } from '../terminal/state'
import { customBatchFolder } from './log'
import {
  batchDialogRequest,
  batchStore,
  type BatchFolderInfo,
  type BatchLogInfo,
  type BatchRun,
  type BatchScriptInfo,
  type ScriptRef,
} from './state'

export async function refreshBatches(): Promise<void> {
  const custom = customBatchFolder()
  try {
    const [folder, scripts, runs] = await Promise.all([
      backend.batchFolder(custom), backend.batchScripts(custom), backend.batchLogs(custom, 100),
    ])
    batchStore.folder = folder as BatchFolderInfo
    batchStore.scripts = (scripts as BatchScriptInfo[]) ?? []
    batchStore.runs = (runs as BatchLogInfo[]) ?? []
    batchStore.error = null
  } catch (failure) {
    batchStore.error = errorText(failure)
  }
  batchStore.loaded = true
}

export async function readBatchFile(path: string): Promise<string> {
  return String(await backend.batchRead(customBatchFolder(), path))
}

// A header line names its word right after the "#": a comment that only mentions one of the
// words further on ("# restart the name server") is the user's and stays.
const HEADER_WORD = /^#\s*(?:uvo rudi|lote de comandos|batch of commands|nome|name|descrição|descricao|description)(?![\p{L}\p{N}_])/iu

export function scriptFileText(name: string, description: string, commands: string): string {
  const lines = commands.replace(/\r\n?/g, '\n').split('\n').filter((l) => !/^\s*(```|~~~)/.test(l))
  while (lines.length && (lines[0].trim() === '' || HEADER_WORD.test(lines[0].trim()))) lines.shift()
  const head = [`# ${translate('term.batch.fileHead')}`, `# nome: ${name.trim()}`]
  if (description.trim()) head.push(`# descrição: ${description.trim().replace(/\n+/g, ' ')}`)
  const body = lines.map((l) => l.replace(/\s+$/, '')).join('\n').replace(/\n+$/, '')
  return `${head.join('\n')}\n\n${body}\n`
}

export async function saveBatch(name: string, description: string, commands: string, overwrite: boolean): Promise<ScriptRef | undefined> {
  const rel = name.trim()
  if (!rel) return undefined
  const short = rel.split('/').filter(Boolean).pop() ?? rel
  const path = String(await backend.batchSaveScript(customBatchFolder(), rel, scriptFileText(short, description, commands), overwrite))
  await refreshBatches()
  const listed = batchStore.scripts.find((s) => s.path === path)
  return listed ? { name: listed.name, rel: listed.rel, path } : { name: rel, rel, path }
}

const codeOf = (failure: unknown) => (failure as { rudi?: unknown } | null)?.rudi

/** Saves under the name asked; an existing name is offered to be saved over, never silently. */
export async function saveAsking(
  name: string, commands: string, overwrite: boolean,
): Promise<ScriptRef | undefined> {
  try {
    const saved = await saveBatch(name, '', commands, overwrite)
    if (saved) showToast(translate('term.batch.saved', { name: saved.name }), 'success')
    return saved
  } catch (failure) {
    if (codeOf(failure) !== 'fs.exists' || overwrite) throw failure
    const answer = await askUser(translate('term.batch.existsTitle', { name }), translate('term.batch.existsMessage'), [
      { id: 'overwrite', label: translate('term.batch.overwrite'), danger: true },
      { id: 'cancel', label: translate('dialog.cancel'), focus: true },
    ], 'cancel')
    if (answer !== 'overwrite') return undefined
    return saveAsking(name, commands, true)
  }
}

export async function saveRunAsBatch(run: BatchRun, overwrite = false, given?: string): Promise<void> {
  const name = given ?? (await askText(translate('term.batch.saveTitle'), translate('term.batch.saveMessage'),
    run.script?.rel ?? '', translate('term.batch.save'), translate('dialog.cancel')))
  if (!name?.trim()) return
  try {
    const saved = await saveAsking(name.trim(), run.source, overwrite)
    if (saved) run.script = saved
  } catch (failure) {
    showToast(errorText(failure), 'error')
  }
}

export function openBatchDialog(key: string | null = activeTerminalKey.value): void {
  batchDialogRequest.value = { key, pick: false }
}

export function newBatchDialog(options: { text?: string; script?: ScriptRef | null } = {}): void {
  const active = terminals.find((t) => t.key === activeTerminalKey.value && t.status === 'running')
  batchDialogRequest.value = { key: active?.key ?? null, text: options.text, script: options.script ?? null, pick: true }
}
