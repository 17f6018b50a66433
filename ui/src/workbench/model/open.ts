// Opening files: text tabs, large tabs, images, and reopening a file in the other editor.
import { backend, readableName } from '../../backend'
import { showToast } from '../../dialogs/toasts'
import { errorText, translate } from '../../i18n'
import { settingsStore } from '../../settings'
import { connectionAllowsAgent, connectionReadOnly, displayName, findConnection } from '../../ssh/store'
import { createTextDocument } from './document'
import { languageOf } from './editor-link'
import { rememberRecentFile } from './recent'
import { activateTab, imagePreview, insertTab, pendingRecovery, pendingReveal } from './tabs'
import type { LargeDocInfo, LargeTab, OpenOptions, RemoteRef, Tab, TextHeader, TextTab } from './types'
import { findTab, groupOfTab, newTabId, parseRemotePath, recentlyUsed, remotePath, tabWithPath, workspace } from './workspace'

const IMAGE_EXTENSIONS = new Set(['png', 'jpg', 'jpeg', 'gif', 'svg', 'webp', 'bmp', 'ico', 'avif'])
const MIB = 1024 * 1024
// The ordinary editor takes a file of at most this size when asked to.
export const NORMAL_EDITOR_LIMIT = 256 * MIB

export function baseName(path: string): string {
  const trimmed = path.replace(/\/+$/, '')
  return trimmed.slice(trimmed.lastIndexOf('/') + 1) || trimmed
}

function extensionOf(name: string): string {
  const dot = name.lastIndexOf('.')
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : ''
}

export function isImagePath(path: string): boolean {
  return !path.startsWith('ssh://') && IMAGE_EXTENSIONS.has(extensionOf(baseName(path)))
}

// The sizes past which a file opens in the large-file view instead of being read whole.
export function largeLimits(): { maxBytes: number; maxLine: number } {
  const s = settingsStore.settings
  const mb = typeof s.large_file_threshold_mb === 'number' && s.large_file_threshold_mb > 0 ? s.large_file_threshold_mb : 32
  const line = typeof s.large_file_long_line_chars === 'number' && s.large_file_long_line_chars > 0 ? s.large_file_long_line_chars : 50000
  return { maxBytes: Math.round(mb * MIB), maxLine: Math.round(line) }
}

function openFailed(path: string, error: unknown): undefined {
  // Keyed by the path: the clicks of one double click each try to open, and say it once.
  showToast(translate('error.open', { name: readableName(baseName(path)), detail: errorText(error) }), 'error', { timeout: 8000, key: `open-failed:${path}` })
  return undefined
}

// The opened-text reply split into its header and text.
function splitReply(reply: Record<string, unknown>): { header: TextHeader; text: string } {
  const { text, ...header } = reply
  return { header: header as unknown as TextHeader, text: typeof text === 'string' ? text : '' }
}

// An open file is activated where it is: a file stays in one group.
function showExisting(tab: Tab, options: OpenOptions): Tab {
  const group = groupOfTab(tab.id)!
  const at = workspace.groups.indexOf(group)
  if (options.group !== undefined && options.group !== null && options.group !== at)
    showToast(translate('tabs.oneColumn', { n: at + 1 }), 'info', { timeout: 5000 })
  if (!options.preview && tab.preview) tab.preview = false
  if (options.line) pendingReveal.value = { tabId: tab.id, line: options.line, col: options.col ?? null }
  activateTab(tab.id, !options.noFocus)
  return tab
}

export function textTabFor(header: TextHeader, text: string, options: OpenOptions = {}, remote: RemoteRef | null = null): TextTab {
  const firstLine = text.slice(0, 1000).split('\n', 1)[0]
  const doc = createTextDocument(
    {
      path: remote ? null : header.path,
      remote,
      name: header.name,
      encoding: header.encoding,
      bom: header.bom,
      lineEnding: header.lineEnding,
      fingerprint: header.fingerprint,
      // A file of the consulted project is read, never changed.
      readonly: header.readonly || !!options.consult,
      lossy: header.lossy,
      language: languageOf(header.name, firstLine),
    },
    text,
  )
  return {
    kind: 'text',
    id: newTabId('text'),
    title: header.name,
    dirty: false,
    preview: !!options.preview,
    doc,
    untitledNumber: null,
    consult: !!options.consult,
  }
}

export function largeTabFor(info: LargeDocInfo, name: string, options: OpenOptions = {}): LargeTab {
  return {
    kind: 'large',
    id: newTabId('large'),
    title: name,
    dirty: false,
    preview: false,
    info,
    state: null,
    restore: null,
    initial: { line: options.line ?? null, col: options.col ?? null, search: options.search ?? null, bench: !!options.bench },
  }
}

/** Opens a local file in the large-file editor without reading it first (a restored large tab). */
export async function openLarge(path: string, options: OpenOptions = {}): Promise<Tab | undefined> {
  const remote = parseRemotePath(path)
  if (remote) return openRemoteLarge(remotePath(remote.connection, remote.path), remote, options)
  let info: LargeDocInfo
  try {
    info = (await backend.largeOpen(path)) as LargeDocInfo
  } catch (error) {
    return openFailed(path, error)
  }
  // Another call may have opened it while the large session was being made.
  const open = tabWithPath(info.path ?? path)
  if (open) {
    backend.largeClose(info.id, false).catch(() => undefined)
    return showExisting(open, options)
  }
  const tab = largeTabFor(info, baseName(info.path ?? path), options)
  insertTab(tab, options.group)
  rememberRecentFile(info.path ?? path)
  activateTab(tab.id, !options.noFocus)
  if (info.pending) pendingRecovery.value = tab.id
  return findTab(tab.id)
}

async function openNow(path: string, options: OpenOptions): Promise<Tab | undefined> {
  const open = tabWithPath(path)
  if (open) return showExisting(open, options)
  if (!options.forceText && isImagePath(path)) {
    imagePreview.value = { path, name: baseName(path) }
    return undefined
  }
  const remote = parseRemotePath(path)
  if (remote) return openRemote(remotePath(remote.connection, remote.path), remote, options)

  let reply: Record<string, unknown>
  try {
    reply = (await backend.textOpen(path, { ...largeLimits(), forceText: options.forceText ?? null })) as Record<string, unknown>
  } catch (error) {
    return openFailed(path, error)
  }
  const { header, text } = splitReply(reply)
  // The back end answers with the absolute path, which may name a tab a relative request missed.
  const already = tabWithPath(header.path)
  if (already) return showExisting(already, options)

  if (header.kind === 'binary') {
    showToast(translate('open.binary', { name: readableName(header.name) }), 'info', {
      timeout: 8000,
      actions: [{ label: translate('open.asText'), run: () => void openPath(path, { ...options, forceText: true }) }],
    })
    return undefined
  }
  if (header.kind === 'large') return openLarge(header.path, options)

  const tab = textTabFor(header, text, options)
  insertTab(tab, options.group)
  rememberRecentFile(header.path)
  activateTab(tab.id, !options.noFocus)
  if (options.line) pendingReveal.value = { tabId: tab.id, line: options.line, col: options.col ?? null }
  const shown = findTab(tab.id) as TextTab
  void shown.doc.loadLanguage(null)
  return shown
}

// A server file: read over its connection; it has no local path, only its remote record.
async function openRemote(full: string, remote: { connection: string; path: string }, options: OpenOptions): Promise<Tab | undefined> {
  let reply: Record<string, unknown>
  try {
    reply = (await backend.sshTextOpen(remote.connection, remote.path, { ...largeLimits(), encoding: null })) as Record<string, unknown>
  } catch (error) {
    return openFailed(full, error)
  }
  const { header, text } = splitReply(reply)
  const already = tabWithPath(full)
  if (already) return showExisting(already, options)
  if (header.kind === 'large') return openRemoteLarge(full, remote, options)
  if (header.kind !== 'text') {
    showToast(translate('open.binary', { name: readableName(header.name) }), 'info', { timeout: 8000 })
    return undefined
  }
  // Tabs, breadcrumbs and the status bar name the server as the user named its connection.
  const saved = findConnection(remote.connection)
  const ref: RemoteRef = {
    connection: remote.connection,
    name: saved ? displayName(saved) : remote.connection,
    color: saved?.color ?? null,
    path: remote.path,
  }
  const readonly = header.readonly || connectionReadOnly(remote.connection)
  const tab = textTabFor({ ...header, name: header.name || baseName(remote.path), readonly }, text, options, ref)
  insertTab(tab, options.group)
  rememberRecentFile(full)
  activateTab(tab.id, !options.noFocus)
  if (options.line) pendingReveal.value = { tabId: tab.id, line: options.line, col: options.col ?? null }
  const shown = findTab(tab.id) as TextTab
  void shown.doc.loadLanguage(null)
  return shown
}

// A server file too big for the ordinary editor: a large-file session read over the connection,
// indexed and searched on the server by the helper program when it can run there.
async function openRemoteLarge(full: string, remote: { connection: string; path: string }, options: OpenOptions): Promise<Tab | undefined> {
  let info: LargeDocInfo
  try {
    // The connection's marks: read-only keeps the view from editing and saving; the helper is
    // asked to stay off only when the connection's switch says so.
    const readonly = connectionReadOnly(remote.connection)
    info = (await (connectionAllowsAgent(remote.connection)
      ? backend.largeOpenRemote(remote.connection, remote.path, full, readonly)
      : backend.largeOpenRemote(remote.connection, remote.path, full, readonly, false))) as LargeDocInfo
  } catch (error) {
    return openFailed(full, error)
  }
  const open = tabWithPath(full)
  if (open) {
    backend.largeClose(info.id, false).catch(() => undefined)
    return showExisting(open, options)
  }
  const tab = largeTabFor(info, baseName(remote.path), options)
  insertTab(tab, options.group)
  rememberRecentFile(full)
  activateTab(tab.id, !options.noFocus)
  return findTab(tab.id)
}

// Calls for the same path wait for each other, so one file never gets two tabs.
const opening = new Map<string, Promise<unknown>>()

/** Opens a file as a tab (or an image preview); answers the tab, or nothing when it did not open. */
export function openPath(path: string, options: OpenOptions = {}): Promise<Tab | undefined> {
  const before = opening.get(path) ?? Promise.resolve()
  const run = before.then(() => openNow(path, options))
  const settled = run.catch(() => undefined)
  opening.set(path, settled)
  void settled.then(() => {
    if (opening.get(path) === settled) opening.delete(path)
  })
  return run
}

/** Opens several files in turn; only a single file may open as a preview. */
export async function openPaths(paths: string[], options: OpenOptions = {}): Promise<Tab[]> {
  const opened: Tab[] = []
  for (const path of paths) {
    const tab = await openPath(path, { ...options, preview: paths.length === 1 ? options.preview : false })
    if (tab) opened.push(tab)
  }
  return opened
}

/**
 * Reopens a file in the other editor, in the same place of its group. A tab with unsaved changes
 * is refused, and the ordinary editor refuses files over 256 MiB.
 */
export async function reopenAs(tab: Tab, as: 'large' | 'normal'): Promise<Tab | undefined> {
  if (tab.kind === 'compare' || (as === 'large') === (tab.kind === 'large')) return undefined
  if (tab.dirty || (tab.kind === 'large' && tab.state?.modified)) {
    showToast(translate('large.reopenUnsaved'), 'error', { timeout: 8000 })
    return undefined
  }
  const path = tab.kind === 'text' ? tab.doc.path : tab.info.path
  if (!path) return undefined
  let replacement: Tab
  if (as === 'large') {
    try {
      const info = (await backend.largeOpen(path)) as LargeDocInfo
      replacement = largeTabFor(info, tab.title)
    } catch (error) {
      return openFailed(path, error)
    }
  } else {
    if (tab.kind === 'large' && tab.info.size > NORMAL_EDITOR_LIMIT) {
      showToast(translate('large.reopenTooBig'), 'error', { timeout: 8000 })
      return undefined
    }
    try {
      const reply = (await backend.textOpen(path, {
        maxBytes: NORMAL_EDITOR_LIMIT,
        maxLine: Number.MAX_SAFE_INTEGER,
        forceText: null,
      })) as Record<string, unknown>
      const { header, text } = splitReply(reply)
      if (header.kind !== 'text') {
        showToast(translate(header.kind === 'binary' ? 'open.binary' : 'large.reopenTooBig', { name: header.name }), 'error')
        return undefined
      }
      replacement = textTabFor(header, text)
    } catch (error) {
      return openFailed(path, error)
    }
  }
  const group = groupOfTab(tab.id)
  if (!group) {
    if (replacement.kind === 'large') backend.largeClose(replacement.info.id, false).catch(() => undefined)
    return undefined
  }
  const at = group.tabs.findIndex((other) => other.id === tab.id)
  group.tabs.splice(at, 1, replacement)
  if (group.activeId === tab.id) group.activeId = replacement.id
  recentlyUsed.value = recentlyUsed.value.filter((id) => id !== tab.id)
  if (tab.kind === 'large') backend.largeClose(tab.info.id, false).catch(() => undefined)
  activateTab(replacement.id)
  const shown = findTab(replacement.id)!
  if (shown.kind === 'text') void shown.doc.loadLanguage(null)
  return shown
}
