// The PHP rename: the dialog asks the new name first and refuses, as it is typed, what PHP would
// not take; the back end then plans the rename of the symbol at the caret to that name
// (rename_find), refusing first a name the symbol's family already has; the dialog shows every
// occurrence with its grade, and applying changes the open tabs in their editors (so undo works)
// and every other file through rename_apply.
import { markRaw, reactive } from 'vue'

import { backend } from '../backend'
import { showToast } from '../dialogs/toasts'
import { errorText, plural, translate } from '../i18n'
import { settings, settingsStore } from '../settings'
import { refreshTreeFolders } from '../tree'
import { connectionReadOnly } from '../ssh/store'
import { caretSymbol, nameProblem } from './names'
import {
  baseName,
  changeTabText,
  closeTab,
  currentEditorView,
  currentTextTab,
  openPath,
  parseRemotePath,
  refreshTitle,
  renameRecentFiles,
  tabLocation,
  tabWithPath,
  workspace,
  type TextTab,
} from '../workbench/model'

export interface RenameHit {
  line: number
  from: number
  to: number
  old: string
  form: 'name' | 'kebab' | 'lower'
  certainty: 'certain' | 'probable' | 'maybe'
  place: string
  text: string
  ranges: [number, number][]
  offset: number
}

export interface RenameFile {
  path: string
  hits: RenameHit[]
}

export interface RenamePlan {
  outcome: 'found'
  symbol: string
  name: string
  display: string
  files: RenameFile[]
  fileRename: { from: string; dir: string; name: string; suffix: string } | null
  warnings: string[]
  truncated: boolean
  // Names the new name must not take (other members of the family, classes of the namespace...).
  taken: string[]
  // Files and folders the back end could not read: their uses, if any, are not listed.
  unread?: string[]
  // The symbol is a parameter (or a promoted property): PHP takes fewer names for it.
  parameter?: boolean
}

type RenameReply =
  | { outcome: 'nothing'; reason: string; name: string }
  | { outcome: 'refused'; reason: string; name: string; symbol: string }
  | { outcome: 'choose'; name: string; member: string; classes: string[] }
  | RenamePlan

interface RenameRequest {
  roots: string[]
  filters: { folderExcludes: string[]; fileExcludes: string[]; showHidden: boolean; useGitignore: boolean }
  path: string
  line: number
  col: number
  open: { path: string; text: string }[]
  choice: string | null
  packages: string[]
  name: string | null
}

export const renameState = reactive({
  open: false,
  busy: false,
  plan: null as RenamePlan | null,
  choose: null as { name: string; member: string; classes: string[] } | null,
  request: null as RenameRequest | null,
  // The name at the caret, and its kind as far as known: guessed from the text until the back end
  // tells.
  current: '',
  symbol: null as string | null,
  // Whether the symbol is a parameter, as far as known.
  parameter: false,
  newName: '',
  // The name the shown plan was checked for: another one is checked and planned anew.
  planned: '',
  // "path#index" of every hit to change.
  checked: new Set<string>(),
  renameFile: true,
  // Why the last apply was refused when the name alone could not tell (a dictionary key).
  problem: null as string | null,
})

export const hitKey = (path: string, index: number) => `${path}#${index}`

function projectFilters(): RenameRequest['filters'] {
  const s = settingsStore.settings
  const list = (v: unknown) => (Array.isArray(v) ? v.map(String) : [])
  return {
    folderExcludes: [...list(s.folder_exclude_patterns), ...list(s.index_exclude_patterns)],
    fileExcludes: list(s.file_exclude_patterns),
    showHidden: s.show_hidden_files === true,
    useGitignore: s.search_use_gitignore !== false,
  }
}

// Every tab with unsaved text stands in for its file while planning.
function openTexts(): { path: string; text: string }[] {
  const out: { path: string; text: string }[] = []
  for (const group of workspace.groups)
    for (const tab of group.tabs) {
      const path = tabLocation(tab)
      if (tab.kind === 'text' && path && tab.dirty && tab.doc.state) out.push({ path, text: tab.doc.state.doc.toString() })
    }
  return out
}

// The installed analysis packages (those with a profile); their rename conventions may apply.
async function analysisPackages(): Promise<string[]> {
  try {
    const installed = (await backend.packagesInstalled()) as { id?: unknown; manifest?: { analyzer?: unknown } }[]
    return installed.filter((p) => typeof p.manifest?.analyzer === 'string').map((p) => String(p.id))
  } catch {
    return []
  }
}

/** Opens the PHP rename for the symbol at the caret of the active editor (php or blade). */
export async function startPhpRename(): Promise<void> {
  const tab = currentTextTab()
  const view = currentEditorView()
  // A server file has no local path: it is named in its "ssh://" form.
  const path = tab ? tabLocation(tab) : undefined
  if (!path || !view) return
  const head = view.state.selection.main.head
  const line = view.state.doc.lineAt(head)
  const at = caretSymbol(line.text, head - line.from)
  if (!at) {
    showToast(translate('rename.reason.nothing', { name: '' }), 'info', { timeout: 5000 })
    return
  }
  renameState.request = {
    roots: [...workspace.folders],
    filters: projectFilters(),
    path,
    line: line.number,
    col: head - line.from,
    open: openTexts(),
    choice: null,
    packages: await analysisPackages(),
    name: null,
  }
  // The name comes first: nothing is planned until it is one the symbol can take.
  renameState.plan = null
  renameState.choose = null
  renameState.current = at.name
  renameState.symbol = at.symbol
  renameState.parameter = at.parameter === true
  renameState.newName = at.name
  renameState.planned = ''
  renameState.problem = null
  renameState.open = true
}

/** Why the typed name cannot be taken (a dictionary key), or null. */
export function renameProblem(): string | null {
  const name = renameState.newName.trim()
  const plan = renameState.plan
  const known = plan ?? { symbol: renameState.symbol, name: renameState.current, taken: [], parameter: renameState.parameter }
  return nameProblem(known, name) ?? renameState.problem
}

/** Repeats the request with the class the user picked. */
export async function chooseClass(name: string): Promise<void> {
  if (!renameState.request) return
  renameState.request = { ...renameState.request, choice: name }
  await requestPlan(renameState.newName.trim())
}

async function requestPlan(name: string): Promise<void> {
  if (!renameState.request) return
  const request = { ...renameState.request, name }
  renameState.request = request
  renameState.busy = true
  let reply: RenameReply
  try {
    reply = (await backend.renameFind(request)) as RenameReply
  } catch (failure) {
    renameState.busy = false
    showToast(translate('rename.failed', { detail: errorText(failure) }), 'error', { timeout: 8000 })
    return
  }
  renameState.busy = false
  if (reply.outcome === 'nothing') {
    closeRename()
    showToast(translate(`rename.reason.${reply.reason}`, { name: reply.name }), 'info', { timeout: 5000 })
    return
  }
  renameState.open = true
  if (reply.outcome === 'refused') {
    // Refused before any search: the name stays in the field with the reason beside it.
    renameState.plan = null
    renameState.choose = null
    renameState.symbol = reply.symbol
    renameState.problem = `rename.invalid.${reply.reason}`
    return
  }
  if (reply.outcome === 'choose') {
    renameState.plan = null
    renameState.choose = { name: reply.name, member: reply.member, classes: reply.classes }
    return
  }
  renameState.choose = null
  // Never changed once shown: kept out of the reactivity, which would wrap each of its hits.
  renameState.plan = markRaw(reply)
  renameState.symbol = reply.symbol
  renameState.planned = name
  renameState.renameFile = true
  renameState.problem = null
  const checked = new Set<string>()
  for (const file of reply.files) file.hits.forEach((hit, i) => hit.certainty === 'certain' && checked.add(hitKey(file.path, i)))
  renameState.checked = checked
}

export function closeRename(): void {
  renameState.open = false
  renameState.plan = null
  renameState.choose = null
  // The caret goes back to the editor the rename started from.
  currentEditorView()?.focus()
}

/** Checks the certain and the probable hits. */
export function checkLikely(): void {
  const plan = renameState.plan
  if (!plan) return
  const checked = new Set<string>()
  for (const file of plan.files) file.hits.forEach((hit, i) => hit.certainty !== 'maybe' && checked.add(hitKey(file.path, i)))
  renameState.checked = checked
}

// "UserCard" in the form a hit writes it.
export function formName(form: RenameHit['form'], name: string): string {
  if (form === 'lower') return name.toLowerCase()
  if (form === 'kebab') return name.replace(/(?<=.)(\p{Lu})/gu, '-$1').toLowerCase()
  return name
}

export function historyDays(): number | null {
  if (settings.local_history === false) return null
  const days = Number(settings.local_history_days)
  return Number.isFinite(days) && days > 0 ? Math.floor(days) : 30
}

function lineColumn(tab: TextTab, line: number, column: number): number | null {
  const doc = tab.doc.state?.doc
  if (!doc || line < 1 || line > doc.lines) return null
  const l = doc.line(line)
  return column <= l.length ? l.from + column : null
}

// Whether the class's file would be renamed onto a file that exists already, or the failure
// that kept it from being known: a look that failed never counts as a free name.
async function fileTaken(plan: RenamePlan, name: string): Promise<{ taken: boolean } | { target: string; failure: unknown }> {
  const offer = plan.fileRename
  if (!offer || !renameState.renameFile) return { taken: false }
  const target = offer.dir + (offer.dir.endsWith('/') ? '' : '/') + name + offer.suffix
  if (target === offer.from) return { taken: false }
  const remote = parseRemotePath(target)
  try {
    if (remote) {
      // The server's folder listing tells a missing name from a failed look, which a stat's
      // error does not.
      const slash = remote.path.lastIndexOf('/')
      const entries = (await backend.sshList(remote.connection, remote.path.slice(0, slash) || '/')) as { name?: unknown }[]
      if (!Array.isArray(entries)) throw new Error(translate('rename.fileCheckNoAnswer'))
      const base = remote.path.slice(slash + 1)
      return { taken: entries.some((entry) => entry?.name === base) }
    }
    const kinds = (await backend.fsExists([target])) as unknown
    if (!Array.isArray(kinds)) throw new Error(translate('rename.fileCheckNoAnswer'))
    return { taken: typeof kinds[0] === 'string' }
  } catch (failure) {
    return { target: remote ? remote.path : target, failure }
  }
}

// Renames the class's file on this computer or, for "ssh://" paths, on its server; a tab showing
// the file then shows it under the new path, keeping its unsaved edits, so saving it later writes
// the renamed file instead of bringing the old one back.
async function renameClassFile(from: string, to: string, folder: string): Promise<void> {
  const remote = parseRemotePath(from)
  const target = parseRemotePath(to)
  try {
    if (remote && target) await backend.sshRename(remote.connection, remote.path, target.path)
    else await backend.fsRename(from, to)
  } catch (failure) {
    showToast(errorText(failure), 'error', { timeout: 8000 })
    return
  }
  const open = tabWithPath(from)
  if (open?.kind === 'text') {
    if (open.doc.remote && target) open.doc.remote.path = target.path
    else open.doc.path = to
    open.doc.name = baseName(to)
    refreshTitle(open)
    renameRecentFiles(from, to)
  } else if (open && !open.dirty) {
    await closeTab(open.id, { force: true })
    await openPath(to, { noFocus: true })
  }
  // Server folders are not watched: their listing is read again here.
  await refreshTreeFolders([folder])
}

// An unchecked hit after the checked hits of its line were written with the new name: its columns
// (and its shown text) move by what the replacements before it added or took away.
function shiftedHit(hit: RenameHit, written: RenameHit[], name: string): RenameHit {
  let from = hit.from
  let to = hit.to
  let offset = hit.offset
  let text = hit.text
  let ranges = hit.ranges.map(([a, b]) => [a, b] as [number, number])
  // From the right, so that the places of the earlier ones in the shown text still hold.
  for (const done of [...written].sort((a, b) => b.from - a.from)) {
    const replacement = formName(done.form, name)
    const delta = replacement.length - (done.to - done.from)
    if (done.to <= hit.from) {
      from += delta
      to += delta
    }
    if (done.to <= hit.offset) {
      offset += delta
      continue
    }
    const at = done.from - hit.offset
    if (at < 0 || done.to - hit.offset > text.length) continue
    text = text.slice(0, at) + replacement + text.slice(done.to - hit.offset)
    ranges = ranges.map(([a, b]) => (a >= done.to - hit.offset ? [a + delta, b + delta] : [a, b]))
  }
  return { ...hit, from, to, offset, text, ranges }
}

/**
 * The hits of the plan that stayed unchecked, as a plan of their own for the text the rename left:
 * their places past the replacements written before them on their lines (in files that were
 * written; `unwritten` names those that were not).
 */
export function leftOverPlan(plan: RenamePlan, checked: Set<string>, name: string, unwritten: Set<string>): RenamePlan | null {
  const files: RenameFile[] = []
  for (const file of plan.files) {
    const written = unwritten.has(file.path) ? [] : file.hits.filter((_, i) => checked.has(hitKey(file.path, i)))
    const left = file.hits.filter((_, i) => !checked.has(hitKey(file.path, i)))
    if (!left.length) continue
    files.push({ path: file.path, hits: left.map((hit) => shiftedHit(hit, written.filter((w) => w.line === hit.line), name)) })
  }
  return files.length ? { ...plan, files, fileRename: null } : null
}

// Opens the dialog again on the uses the rename left unchanged, none of them checked, to be
// renamed to the same name.
function reviewLeftOver(plan: RenamePlan, name: string): void {
  renameState.plan = markRaw(plan)
  renameState.choose = null
  renameState.current = plan.name
  renameState.symbol = plan.symbol
  renameState.parameter = plan.parameter === true
  renameState.newName = name
  renameState.planned = name
  renameState.renameFile = false
  renameState.problem = null
  renameState.checked = new Set()
  renameState.open = true
}

/**
 * Plans the rename to the typed name, or writes the checked hits of the plan made for it; answers
 * whether anything was written.
 */
export async function applyRename(): Promise<boolean> {
  const name = renameState.newName.trim()
  if (renameState.busy || !name || name === renameState.current || renameProblem()) return false
  const plan = renameState.plan
  if (!plan || renameState.planned !== name) {
    await requestPlan(name)
    return false
  }
  const existing = await fileTaken(plan, name)
  if ('failure' in existing) {
    showToast(translate('rename.fileCheckFailed', { path: existing.target, reason: errorText(existing.failure) }), 'error', { timeout: 8000 })
    return false
  }
  if (existing.taken) {
    renameState.problem = 'rename.invalid.fileTaken'
    return false
  }
  // A read-only connection's server is never written to, neither its files nor their open tabs.
  const guarded = plan.files.find((file) => {
    const remote = parseRemotePath(file.path)
    return remote !== null && connectionReadOnly(remote.connection)
  })
  if (guarded) {
    showToast(errorText({ rudi: 'ssh.readOnly' }), 'error', { timeout: 8000 })
    return false
  }
  renameState.busy = true
  let files = 0
  let edits = 0
  const skipped: string[] = []
  const unwritten = new Set<string>()
  const onDisk: { path: string; edits: { line: number; from: number; to: number; old: string; new: string }[] }[] = []
  for (const file of plan.files) {
    const chosen = file.hits.filter((_, i) => renameState.checked.has(hitKey(file.path, i)))
    if (!chosen.length) continue
    const open = tabWithPath(file.path)
    if (open?.kind === 'text' && open.doc.state) {
      const changes: { from: number; to: number; insert: string }[] = []
      for (const hit of chosen) {
        const from = lineColumn(open, hit.line, hit.from)
        const to = lineColumn(open, hit.line, hit.to)
        if (from === null || to === null || open.doc.state.doc.sliceString(from, to) !== hit.old) {
          changes.length = 0
          break
        }
        changes.push({ from, to, insert: formName(hit.form, name) })
      }
      if (!changes.length) {
        skipped.push(file.path)
        continue
      }
      changeTabText(open, changes, 'input')
      files += 1
      edits += changes.length
      continue
    }
    onDisk.push({
      path: file.path,
      edits: chosen.map((hit) => ({ line: hit.line, from: hit.from, to: hit.to, old: hit.old, new: formName(hit.form, name) })),
    })
  }
  if (onDisk.length) {
    try {
      const result = (await backend.renameApply(onDisk, historyDays())) as { files: number; edits: number; skipped: { path: string }[] }
      files += result.files
      edits += result.edits
      skipped.push(...result.skipped.map((s) => s.path))
    } catch (failure) {
      showToast(errorText(failure), 'error', { timeout: 8000 })
      for (const file of onDisk) unwritten.add(file.path)
    }
  }
  const offer = plan.fileRename
  if (offer && renameState.renameFile && (plan.symbol === 'class' || plan.symbol === 'interface' || plan.symbol === 'trait' || plan.symbol === 'enum')) {
    const separator = offer.dir.endsWith('/') ? '' : '/'
    await renameClassFile(offer.from, offer.dir + separator + name + offer.suffix, offer.dir)
  }
  renameState.busy = false
  for (const path of skipped) unwritten.add(path)
  const left = leftOverPlan(plan, renameState.checked, name, unwritten)
  closeRename()
  // Never a bare success while listed uses stay as they were: the sentence counts them and leads
  // back to them.
  const count = left ? left.files.reduce((n, f) => n + f.hits.length, 0) : 0
  if (left && count) {
    showToast(plural(count, 'rename.leftOne', 'rename.leftMany', { edits, files }), 'warning', {
      key: 'rename-left',
      actions: [{ label: translate(count === 1 ? 'rename.reviewOne' : 'rename.reviewMany'), run: () => reviewLeftOver(left, name) }],
    })
  } else {
    showToast(translate('rename.done', { edits, files }), 'info', { timeout: 5000 })
  }
  if (skipped.length) showToast(translate('rename.skipped', { names: skipped.map(baseName).join(', ') }), 'error', { timeout: 8000 })
  return true
}
