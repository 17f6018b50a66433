// Replace in files: the files open in tabs (and server files, opened for it) change in their
// editors so their unsaved text is kept and undo works; the other local files are rewritten on
// disk by the back end. Both are matched by the back end's engine, so what is replaced is what
// the find listed. The user confirms first and is told what changed and what was left.
import type { Text } from '@codemirror/state'

import { backend } from '../backend'
import { askUser } from '../dialogs/queue'
import { showToast } from '../dialogs/toasts'
import { errorText, plural, translate } from '../i18n'
import { baseName, changeTabText, openPath, tabWithPath, type TextTab } from '../workbench/model'
import { findResults, runFind } from './state'

// The changes the back end found in one open text, in the editor's UTF-16 positions.
interface OpenTextChanges {
  path: string
  changes: { from: number; to: number; insert: string }[]
}

interface ReplaceSummary {
  files: number
  replacements: number
  skipped: { path: string; reason: string }[]
  open?: OpenTextChanges[]
}

// An open tab whose text went to the back end, and the text it sent.
interface SentTab {
  tab: TextTab
  sent: Text
  remote: boolean
}

// Paths are case-sensitive: /p/A.txt and /p/a.txt are two files.
function openTextTab(path: string): TextTab | undefined {
  const tab = tabWithPath(path)
  return tab?.kind === 'text' ? tab : undefined
}

function editableText(tab: TextTab): Text | null {
  const doc = tab.doc
  if (doc.readonly) return null
  if (!doc.state) doc.load(doc.saved)
  return doc.state?.doc ?? null
}

export interface ReplaceOutcome {
  files: number
  replacements: number
  remoteFiles: number
  skipped: { path: string; reason: string }[]
}

function occurrences(): number {
  return findResults.matches.reduce((sum, match) => sum + Math.max(1, match.ranges.length), 0)
}

function distinctPaths(): string[] {
  return [...new Set(findResults.matches.map((match) => match.path))]
}

/**
 * Replaces every match of the shown results with `replacement` after asking the user. Answers
 * what was done, or null when the user said no or there was nothing to replace.
 */
export async function replaceFoundMatches(replacement: string): Promise<ReplaceOutcome | null> {
  const request = findResults.request
  const paths = distinctPaths()
  if (!request || !paths.length) return null
  const answer = await askUser(
    translate('find.replaceAll.title'),
    translate('find.replaceAll.message', {
      count: occurrences(),
      files: plural(paths.length, 'find.files.one', 'find.files.other'),
    }),
    [
      { id: 'cancel', label: translate('dialog.cancel') },
      { id: 'replace', label: translate('find.replaceAll'), primary: true },
    ],
    'cancel',
  )
  if (answer !== 'replace') return null

  const outcome: ReplaceOutcome = { files: 0, replacements: 0, remoteFiles: 0, skipped: [] }
  const onDisk: string[] = []
  const sent = new Map<string, SentTab>()
  for (const path of paths) {
    const remote = path.startsWith('ssh://')
    let tab = openTextTab(path)
    if (!tab && !remote) {
      onDisk.push(path)
      continue
    }
    if (!tab) {
      const opened = await openPath(path, { noFocus: true })
      tab = opened?.kind === 'text' ? opened : undefined
      if (!tab) {
        outcome.skipped.push({ path, reason: translate('error.doc.notOpen') })
        continue
      }
    }
    const text = editableText(tab)
    if (text) sent.set(path, { tab, sent: text, remote })
  }
  if (onDisk.length || sent.size) {
    // One engine for both: the open texts are matched by the back end exactly as the files
    // on disk are, and the tabs take the changes it found.
    const open = [...sent].map(([path, entry]) => ({ path, text: entry.sent.toString() }))
    let summary: ReplaceSummary
    try {
      summary = (await backend.replaceInFiles(onDisk, request, replacement, open)) as ReplaceSummary
    } catch (failure) {
      showToast(errorText(failure), 'error', { timeout: 8000 })
      return null
    }
    outcome.files += summary.files
    outcome.replacements += summary.replacements
    outcome.skipped.push(...summary.skipped)
    for (const { path, changes } of summary.open ?? []) {
      const entry = sent.get(path)
      if (!entry || !changes.length) continue
      // A tab edited while the back end worked would take changes meant for another text.
      if (entry.tab.doc.state?.doc !== entry.sent) {
        outcome.skipped.push({ path, reason: translate('find.changedMeanwhile') })
        continue
      }
      changeTabText(entry.tab, changes, 'input')
      outcome.files += 1
      outcome.replacements += changes.length
      if (entry.remote) outcome.remoteFiles += 1
    }
  }
  report(outcome)
  void runFind()
  return outcome
}

function report(outcome: ReplaceOutcome): void {
  if (outcome.remoteFiles > 0) {
    showToast(
      outcome.remoteFiles === 1 ? translate('find.replacedRemoteOne') : translate('find.replacedRemoteMany', { count: outcome.remoteFiles }),
      'info',
      { timeout: 5000 },
    )
  }
  showToast(
    translate('find.replaced', {
      count: outcome.replacements,
      files: plural(outcome.files, 'find.files.one', 'find.files.other'),
    }),
    'info',
    { timeout: 5000 },
  )
  if (outcome.skipped.length) {
    const detail = outcome.skipped.map((entry) => `${baseName(entry.path)} (${entry.reason})`).join(', ')
    showToast(translate('find.skipped', { count: outcome.skipped.length, detail }), 'error', { timeout: 8000 })
  }
}
