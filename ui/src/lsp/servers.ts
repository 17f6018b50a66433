// The window's language servers: which ones the installed packages declare, one client per
// server and project folder, and the open documents kept in step with them. Started servers
// get an id made of the window key, the server, the folder and a counter, so a restart never
// reuses one.
import { markRaw, ref } from 'vue'
import { backend } from '../backend'
import { showToast } from '../dialogs/toasts'
import { installNpmDependencies, noteNpmLine, packageHooks } from '../packages/state'
import { npmDependencies } from '../packages/catalog'
import { applyPackageContributions } from '../packages/contributions'
import { errorText, translate } from '../i18n'
import { windowKey } from '../main/window'
import { settingsStore } from '../settings'
import { allTabs, localFolders, type TextDocument, type TextTab } from '../workbench/model'
import { exitText, LanguageClient } from './client'
import { needsNode, protocolLanguage, serverDefinitions, type InstalledPackage, type ServerDefinition } from './definitions'
import { headersAreCpp, headerSetup, type HeaderSetup, type ProjectHeaders } from './headers'
import { RESTART_LIMIT, RestartPolicy } from './restarts'
import { pathToUri, uriToPath, type Diagnostic } from './protocol'

interface Running {
  definition: ServerDefinition
  client: LanguageClient
  ready: Promise<boolean>
  // Whether the folder's ".h" files are C++, and how each header went to the server (by path).
  headers: ProjectHeaders
  headerSetups: Map<string, HeaderSetup | 'pending'>
  // Whether it answered its initialization: only a server that ran is started again by itself.
  ran: boolean
}

let definitions: ServerDefinition[] = []
const running = new Map<string, Running>() // by definition key and folder
const byId = new Map<string, Running>() // by the id given to lsp_start
// By document address, then by server id: each server's publication replaces only its own list,
// so two servers of one document keep both their findings.
const diagnostics = new Map<string, Map<string, Diagnostic[]>>()
const diagnosticListeners = new Set<(uri: string) => void>()
const changeTimers = new Map<string, ReturnType<typeof setTimeout>>()
const restarts = new RestartPolicy()
const restartTimers = new Set<ReturnType<typeof setTimeout>>()
let counter = 0
// Servers outlive a page (a reload, another browser tab on the same back end): ids carry this
// page's own mark, so a new page's first server never takes the place of one still running.
const pageMark = `${Date.now().toString(36)}.${Math.random().toString(36).slice(2, 10)}`
let subscribed: Promise<void> | null = null
const ignore = () => undefined

// Bumped at every change of any document's diagnostics, so views of all of them follow.
export const diagnosticsVersion = ref(0)

function publish(uri: string): void {
  diagnosticsVersion.value += 1
  for (const listener of diagnosticListeners) listener(uri)
}

export interface FileProblems {
  path: string
  diagnostics: Diagnostic[]
}

/** Every local document that has diagnostics, by path, each list in the order of its places. */
export function allProblems(): FileProblems[] {
  const files: FileProblems[] = []
  for (const uri of diagnostics.keys()) {
    const list = diagnosticsFor(uri)
    const path = uriToPath(uri)
    if (!path || !list.length) continue
    const sorted = [...list].sort((a, b) => a.range.start.line - b.range.start.line || a.range.start.character - b.range.start.character)
    files.push({ path, diagnostics: sorted })
  }
  return files.sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0))
}

export function onDiagnostics(listener: (uri: string) => void): () => void {
  diagnosticListeners.add(listener)
  return () => diagnosticListeners.delete(listener)
}

export function diagnosticsFor(uri: string): Diagnostic[] {
  return [...(diagnostics.get(uri)?.values() ?? [])].flat()
}

/** {errors, warnings, others} of a path's diagnostics. */
export function problemCounts(path: string): { errors: number; warnings: number; others: number } {
  const list = diagnosticsFor(pathToUri(path))
  const errors = list.filter((d) => (d.severity ?? 1) === 1).length
  const warnings = list.filter((d) => d.severity === 2).length
  return { errors, warnings, others: list.length - errors - warnings }
}

function rootOf(path: string): string {
  const folders = localFolders().filter((folder) => path.startsWith(folder.replace(/\/+$/, '') + '/'))
  if (folders.length) return folders.sort((a, b) => b.length - a.length)[0].replace(/\/+$/, '') || '/'
  const at = path.lastIndexOf('/')
  return at <= 0 ? '/' : path.slice(0, at)
}

function definitionsFor(doc: TextDocument): ServerDefinition[] {
  if (!doc.path || doc.remote) return []
  return definitions.filter((definition) => definition.languages.includes(doc.language))
}

/** True for a local document whose language has a language server. */
export function hasLanguageServer(doc: TextDocument): boolean {
  return definitionsFor(doc).length > 0
}

/** The ready clients that serve this document. */
export function clientsFor(doc: TextDocument): LanguageClient[] {
  if (!doc.path) return []
  const root = rootOf(doc.path)
  return definitionsFor(doc)
    .map((definition) => running.get(`${definition.key}|${root}`)?.client)
    .filter((client): client is LanguageClient => client?.status === 'ready')
}

/** The running clients whose server has answered its initialization. */
export function readyLanguageClients(): LanguageClient[] {
  return [...running.values()].map((entry) => entry.client).filter((client) => client.status === 'ready')
}

function initializeParams(root: string, definition: ServerDefinition): Record<string, unknown> {
  const rootUri = pathToUri(root)
  return {
    processId: null,
    clientInfo: { name: 'Uvo Rudi' },
    rootUri,
    rootPath: root,
    workspaceFolders: [{ uri: rootUri, name: root.split('/').pop() || root }],
    initializationOptions: definition.initializationOptions ?? undefined,
    capabilities: {
      general: { positionEncodings: ['utf-16'] },
      workspace: { workspaceFolders: true, configuration: true, workspaceEdit: { documentChanges: true }, symbol: {} },
      textDocument: {
        synchronization: { didSave: true, dynamicRegistration: false },
        completion: { completionItem: { snippetSupport: true, documentationFormat: ['plaintext'] } },
        definition: { linkSupport: true },
        references: {},
        hover: { contentFormat: ['plaintext', 'markdown'] },
        signatureHelp: { signatureInformation: { documentationFormat: ['plaintext'], parameterInformation: { labelOffsetSupport: true } } },
        rename: { prepareSupport: false },
        publishDiagnostics: { relatedInformation: false },
      },
    },
  }
}

/** Runs one call of the bridge only after the one before it was delivered: calls of the bridge
 * may overtake each other, and a change that reached the server after the request about it would
 * be answered for the old text, or an "exit" after the stop that ends the process would be
 * refused. A failed call does not hold up the next. */
export function inOrder(): <T>(call: () => Promise<T>) => Promise<T> {
  let last: Promise<unknown> = Promise.resolve()
  return (call) => {
    const next = last.then(call)
    last = next.catch(ignore)
    return next
  }
}

function startServer(definition: ServerDefinition, root: string): Running {
  const id = `${windowKey}|${pageMark}|${definition.key}|${root}|${++counter}`
  // The start, the messages and the stop share one queue, so "shutdown" and "exit" arrive before
  // the stop, and a stop while the process is still being started comes after it.
  const queued = inOrder()
  const client: LanguageClient = new LanguageClient(
    id,
    root,
    {
      start: () => queued(() => backend.lspStart(id, definition.program, definition.args, root, null)),
      send: (message) => queued(() => backend.lspSend(id, message)),
      stop: () => queued(() => backend.lspStop(id)),
    },
    {
      diagnostics: (uri, list) => {
        if (!diagnostics.has(uri)) diagnostics.set(uri, new Map())
        diagnostics.get(uri)!.set(id, list)
        publish(uri)
      },
      exited: (_client, text) => restartAfterDeath(entry, text),
    },
  )
  const entry: Running = {
    definition,
    client: markRaw(client),
    ready: Promise.resolve(false),
    headers: { cpp: false, fromDatabase: false },
    headerSetups: new Map(),
    ran: false,
  }
  // The header question is settled before the first document goes to a C or C++ server.
  const headers = definition.languages.includes('cpp') ? headersAreCpp(root) : Promise.resolve(entry.headers)
  entry.ready = headers.then((project) => {
    entry.headers = project
    return client.start(initializeParams(root, definition))
  }).then(
    (ok) => {
      entry.ran ||= ok
      if (ok) syncOpenDocuments()
      return ok
    },
    (failure) => {
      client.exited('')
      forget(entry)
      showToast(translate('lsp.startFailed', { name: definition.key, detail: errorText(failure) }), 'error', { timeout: 10000 })
      return false
    },
  )
  running.set(`${definition.key}|${root}`, entry)
  byId.set(id, entry)
  return entry
}

// A server that dies after it ran is started again by itself with a growing pause (the
// documents still open bring it back); past the limit the user is told it stays stopped.
function restartAfterDeath(entry: Running, text: string): void {
  const name = entry.definition.key
  const pause = entry.ran ? restarts.next(`${name}|${entry.client.root}`, Date.now()) : null
  if (pause === null) {
    const key = entry.ran ? 'lsp.stoppedForGood' : 'lsp.stopped'
    showToast(translate(key, { name, detail: text, count: RESTART_LIMIT }), 'error', { timeout: 0, key: `lsp.stopped|${name}` })
    return
  }
  showToast(translate('lsp.restarting', { name, detail: text, seconds: Math.round(pause / 1000) }), 'warning', {
    timeout: Math.max(pause + 4000, 8000),
    key: `lsp.stopped|${name}`,
  })
  const timer = setTimeout(() => {
    restartTimers.delete(timer)
    syncOpenDocuments()
  }, pause)
  restartTimers.add(timer)
}

function forget(entry: Running): void {
  byId.delete(entry.client.id)
  const key = `${entry.definition.key}|${entry.client.root}`
  if (running.get(key) === entry) running.delete(key)
  // Also what it published for files it did not have open.
  for (const [uri, byServer] of [...diagnostics]) {
    if (!byServer.delete(entry.client.id)) continue
    if (!byServer.size) diagnostics.delete(uri)
    publish(uri)
  }
}

function openTextTabs(): TextTab[] {
  return allTabs().filter((tab): tab is TextTab => tab.kind === 'text' && tab.doc.loaded && !!tab.doc.path && !tab.doc.remote)
}

/** Opens, re-opens or closes the servers' documents to match the loaded local text tabs. */
export function syncOpenDocuments(): void {
  const wanted = new Map<Running, Map<string, TextDocument>>()
  for (const tab of openTextTabs()) {
    const path = tab.doc.path as string
    const root = rootOf(path)
    for (const definition of definitionsFor(tab.doc)) {
      const entry = running.get(`${definition.key}|${root}`) ?? startServer(definition, root)
      if (!wanted.has(entry)) wanted.set(entry, new Map())
      wanted.get(entry)!.set(pathToUri(path), tab.doc)
    }
  }
  for (const entry of running.values()) {
    const client = entry.client
    if (client.status !== 'ready') continue
    const docs = wanted.get(entry) ?? new Map<string, TextDocument>()
    for (const [uri, doc] of docs) {
      if (client.documents.has(uri)) continue
      const header = headerOf(entry, doc.path as string)
      if (header === 'pending') continue
      if (header?.command && isClangd(entry.definition))
        // clangd's own extension: this file's compile command, ahead of its compile_flags.txt.
        client.notify('workspace/didChangeConfiguration', { settings: { compilationDatabaseChanges: { [doc.path as string]: header.command } } })
      client.documents.set(uri, 1)
      client.notify('textDocument/didOpen', {
        textDocument: { uri, languageId: protocolLanguage(entry.definition, doc.path as string, doc.language, header?.cpp ?? false), version: 1, text: doc.text() },
      })
    }
    for (const uri of [...client.documents.keys()]) {
      if (docs.has(uri)) continue
      client.documents.delete(uri)
      client.notify('textDocument/didClose', { textDocument: { uri } })
    }
  }
}

const isClangd = (definition: ServerDefinition) => /(^|\/)clangd[^/]*$/.test(definition.program)

// A ".h" file of a C or C++ server is opened once its language is known: 'pending' while the
// nearest compile_flags.txt is read (the documents are synced again then), null for any other file.
function headerOf(entry: Running, path: string): HeaderSetup | 'pending' | null {
  if (!path.endsWith('.h') || !entry.definition.languages.includes('cpp')) return null
  const known = entry.headerSetups.get(path)
  if (known) return known
  entry.headerSetups.set(path, 'pending')
  void headerSetup(entry.client.root, path, entry.headers).then((setup) => {
    entry.headerSetups.set(path, setup)
    syncOpenDocuments()
  })
  return 'pending'
}

function sendChange(doc: TextDocument, text: string = doc.text()): void {
  if (!doc.path) return
  const uri = pathToUri(doc.path)
  clearTimeout(changeTimers.get(uri))
  changeTimers.delete(uri)
  for (const client of clientsFor(doc)) {
    const version = client.documents.get(uri)
    if (version === undefined) continue
    client.documents.set(uri, version + 1)
    // The whole text: a change without a range replaces the document under either sync kind.
    client.notify('textDocument/didChange', { textDocument: { uri, version: version + 1 }, contentChanges: [{ text }] })
  }
}

/** Sends a document's change to its servers 120 ms after the last one. */
export function notifyDocumentChanged(tab: TextTab): void {
  const doc = tab.doc
  if (!doc.path || !hasLanguageServer(doc)) return
  const uri = pathToUri(doc.path)
  clearTimeout(changeTimers.get(uri))
  changeTimers.set(uri, setTimeout(() => sendChange(doc), 120))
}

/** A change still waiting goes out now (before a request about the text). */
export function flushDocumentChange(doc: TextDocument, text?: string): void {
  if (doc.path && changeTimers.has(pathToUri(doc.path))) sendChange(doc, text)
}

export function notifyDocumentSaved(tab: TextTab): void {
  const doc = tab.doc
  if (!doc.path) return
  flushDocumentChange(doc)
  const uri = pathToUri(doc.path)
  for (const client of clientsFor(doc))
    if (client.documents.has(uri)) client.notify('textDocument/didSave', { textDocument: { uri }, text: doc.text() })
}

/** Stops every language server of the window and waits for them. */
export async function stopLanguageServers(): Promise<void> {
  const entries = [...running.values()]
  running.clear()
  await Promise.all(entries.map((entry) => entry.client.stop()))
}

/** Re-reads the servers' definitions and restarts the window's servers. */
export async function restartLanguageSupport(): Promise<void> {
  // The user's restart starts the count of deaths afresh.
  for (const timer of restartTimers) clearTimeout(timer)
  restartTimers.clear()
  restarts.forget()
  await stopLanguageServers()
  await loadDefinitions()
  syncOpenDocuments()
}

async function loadDefinitions(): Promise<void> {
  const packages = ((await backend.packagesInstalled().catch(() => [])) ?? []) as InstalledPackage[]
  const disabled = settingsStore.settings.packages_disabled
  const configured = settingsStore.settings.node_path
  let node: string | null = null
  if (needsNode(packages)) {
    const info = (await backend.nodeInfo(typeof configured === 'string' && configured ? configured : null).catch(() => null)) as
      | { path?: string }
      | null
    node = info?.path ?? null
  }
  const off = Array.isArray(disabled) ? (disabled as string[]) : []
  const enabled = packages.filter((pkg) => !off.includes(pkg.id))
  // Themes and keymaps need no server: they apply at once, even while npm still runs.
  const contributions = applyPackageContributions(enabled, settingsStore.settings.keymap_profile).catch(ignore)
  const ready = await withNpmDependencies(enabled, node)
  definitions = serverDefinitions(ready, off, node)
  await contributions
}

// A server's package gets its npm dependencies before the server starts (nothing runs when they
// are installed already); a package whose dependencies cannot be installed starts no server.
async function withNpmDependencies(packages: InstalledPackage[], node: string | null): Promise<InstalledPackage[]> {
  const ready: InstalledPackage[] = []
  for (const pkg of packages) {
    const servers = (pkg.manifest as { servers?: unknown } | null)?.servers
    if (Array.isArray(servers) && servers.length && npmDependencies(pkg)) {
      try {
        await installNpmDependencies(pkg, node)
      } catch (failure) {
        showToast(translate('pkg.npmFailed', { id: pkg.id, detail: errorText(failure) }), 'error', { timeout: 10000 })
        continue
      }
    }
    ready.push(pkg)
  }
  return ready
}

function subscribe(): Promise<void> {
  subscribed ??= (async () => {
    await backend.onPackagesNpm((id: string, line: string) => noteNpmLine(id, line))
    await backend.onLspMessage((id: string, message: string) => byId.get(id)?.client.receive(message))
    await backend.onLspExit((id: string, rudi: number | null, stderr: string) => {
      const entry = byId.get(id)
      if (!entry) return
      forget(entry)
      entry.client.exited(exitText(rudi, typeof stderr === 'string' ? stderr : ''))
    })
  })().catch(ignore)
  return subscribed
}

/** Once per page: the events, the installed packages' servers, and the documents already open. */
export async function startPackages(): Promise<void> {
  packageHooks.reload = reloadPackageSupport
  packageHooks.stopServers = stopLanguageServers
  await subscribe()
  await loadDefinitions()
  syncOpenDocuments()
}

/** Node is checked again and the enabled packages' servers applied again. */
export async function reloadPackageSupport(): Promise<void> {
  await restartLanguageSupport()
}
