// Replace in files: the files open in tabs (and server files, opened for it) change in their
// editors so their unsaved text is kept and undo works; the other local files are rewritten on
// disk by the back end. The user confirms first and is told what changed and what was left.
import { markRaw } from 'vue'

import { backend } from '../backend'
import { askUser } from '../dialogs/queue'
import { showToast } from '../dialogs/toasts'
import { errorText, plural, translate } from '../i18n'
import { baseName, groupOfTab, groupViews, openPath, tabWithPath, allTabs, type TextTab } from '../workbench/model'
import { findResults, runFind, type FindRequest } from './state'

interface ReplaceSummary {
  files: number
  replacements: number
  skipped: { path: string; reason: string }[]
}

function escapeRegex(text: string): string {
  return text.replace(/[\\^$.*+?()[\]{}|]/g, '\\$&')
}

/** The request's expression for whole texts: every line's start and end anchor. */
export function requestExpression(request: Pick<FindRequest, 'pattern' | 'regex' | 'caseSensitive' | 'wholeWord'>): RegExp {
  let source = request.regex ? request.pattern : escapeRegex(request.pattern)
  if (request.wholeWord) source = `\\b(?:${source})\\b`
  return new RegExp(source, 'gmu' + (request.caseSensitive ? '' : 'i'))
}

// "$$" is "$"; "$name" takes the longest run of letters, digits and "_"; "${name}" is braced;
// digits name a group by number; an unknown or unused group gives nothing; any other "$" stays.
export function expandReplacement(replacement: string, match: RegExpExecArray): string {
  let out = ''
  let i = 0
  while (i < replacement.length) {
    const c = replacement[i]
    if (c !== '$') {
      out += c
      i += 1
      continue
    }
    const next = replacement[i + 1]
    if (next === '$') {
      out += '$'
      i += 2
      continue
    }
    let name: string | null = null
    let end = i + 1
    if (next === '{') {
      const close = replacement.indexOf('}', i + 2)
      if (close >= 0) {
        name = replacement.slice(i + 2, close)
        end = close + 1
      }
    } else {
      const run = /^[A-Za-z0-9_]+/.exec(replacement.slice(i + 1))
      if (run) {
        name = run[0]
        end = i + 1 + run[0].length
      }
    }
    if (name === null) {
      out += '$'
      i += 1
      continue
    }
    const group = /^\d+$/.test(name) ? match[Number(name)] : match.groups?.[name]
    out += group ?? ''
    i = end
  }
  return out
}

/** Every match of the expression in the text and its replacement, left to right, never overlapping. */
export function replacementsIn(
  text: string,
  request: Pick<FindRequest, 'pattern' | 'regex' | 'caseSensitive' | 'wholeWord'>,
  replacement: string,
): { from: number; to: number; insert: string }[] {
  const expression = requestExpression(request)
  const expand = request.regex && replacement.includes('$')
  const out: { from: number; to: number; insert: string }[] = []
  let lastEnd = -1
  for (const match of text.matchAll(expression)) {
    const from = match.index
    const to = from + match[0].length
    // An empty match right where the previous one ended is not taken.
    if (from === to && from === lastEnd) continue
    out.push({ from, to, insert: expand ? expandReplacement(replacement, match) : replacement })
    lastEnd = to
  }
  return out
}

function sameFile(a: string, b: string): boolean {
  return a.toLowerCase() === b.toLowerCase()
}

function openTextTab(path: string): TextTab | undefined {
  const exact = tabWithPath(path)
  const tab = exact ?? allTabs().find((t) => t.kind === 'text' && !!t.doc.path && sameFile(t.doc.path, path))
  return tab?.kind === 'text' ? tab : undefined
}

// Changes a tab's text as one edit, through its editor when one shows it.
function replaceInTab(tab: TextTab, request: FindRequest, replacement: string): number {
  const doc = tab.doc
  if (doc.readonly) return 0
  if (!doc.state) doc.load(doc.saved)
  if (!doc.state) return 0
  const changes = replacementsIn(doc.state.doc.toString(), request, replacement)
  if (!changes.length) return 0
  const spec = { changes, userEvent: 'input' }
  const group = groupOfTab(tab.id)
  const view = group ? groupViews.get(group.id) : undefined
  if (view && view.state === doc.state) {
    view.dispatch(spec)
    doc.state = markRaw(view.state)
  } else {
    const transaction = doc.state.update(spec)
    doc.state = markRaw(transaction.state)
    doc.track(transaction.changes)
  }
  tab.dirty = doc.dirty()
  return changes.length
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
  let expressionError: unknown = null
  const onDisk: string[] = []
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
    try {
      const count = replaceInTab(tab, request, replacement)
      if (count) {
        outcome.files += 1
        outcome.replacements += count
        if (remote) outcome.remoteFiles += 1
      }
    } catch (failure) {
      // The browser's expression syntax refused what the back end accepted.
      expressionError = failure
      outcome.skipped.push({ path, reason: errorText(failure) })
    }
  }
  if (onDisk.length) {
    try {
      const summary = (await backend.replaceInFiles(onDisk, request, replacement)) as ReplaceSummary
      outcome.files += summary.files
      outcome.replacements += summary.replacements
      outcome.skipped.push(...summary.skipped)
    } catch (failure) {
      showToast(errorText(failure), 'error', { timeout: 8000 })
      return null
    }
  }
  report(outcome, expressionError)
  void runFind()
  return outcome
}

function report(outcome: ReplaceOutcome, expressionError: unknown): void {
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
  if (expressionError) console.error('replace in open tabs failed', expressionError)
}
