// The in-memory back end of a development page opened without any shell: every method of the
// facade, answered from memory, so the whole interface starts and can be tried. Two sample files
// open, save, list and search; a simulated large document of a million lines scrolls; a terminal
// echoes. What needs the system, a server or the network answers as if there were nothing, or
// refuses plainly. It is part of development and test builds only (see index.ts).
import { SITE_HOST } from '../dialogs/about/facts'
import type { Backend } from './facade'
import { commandRows, eventRows } from './table'

const CONTACT = 'hello@quenlow.com'

type Method = Backend[string]
type Callback = (value: unknown) => void

// A callback the caller may have left out (or given as something else).
const tell = (callback: unknown, value: unknown) => {
  if (typeof callback === 'function') (callback as Callback)(value)
}

// ---------------------------------------------------------------------------------------------
// The simulated large document

export const LARGE_LINES = 1_000_000
export const LINE_BYTES = 60
export const LARGE_SIZE = LARGE_LINES * LINE_BYTES
const FILLER = 'lorem ipsum dolor sit amet '

export function largeLineText(n: number): string {
  if (n % 10 !== 9) return `Line ${n + 1} — sample text with accents: ação, coração, não`
  let text = `Line ${n + 1} — a longer line to try word wrap: `
  while (text.length < 400) text += FILLER
  return text.slice(0, 400)
}

const largeStatus = () => ({
  totalBytes: LARGE_SIZE, scannedBytes: LARGE_SIZE, knownLines: LARGE_LINES, lineCount: LARGE_LINES,
  longestLine: LINE_BYTES, indexMemory: 16_000, complete: true, error: null,
})
const largeSearchStatus = () => ({
  id: 1, scannedBytes: LARGE_SIZE, totalBytes: LARGE_SIZE, count: 0, stored: 0, done: true,
  cancelled: false, error: null, elapsedMs: 0, stale: false,
})
const largeEditState = () => ({
  version: 0, len: LARGE_SIZE, modified: false, canUndo: false, canRedo: false, editable: false,
  saving: false, change: null,
})

interface ViewportRequest {
  firstLine?: number
  before?: number
  rows?: number
  firstCol?: number
  cols?: number
  wrap?: number | null
  firstRow?: number
  skipRows?: number
}

function viewRow(line: number, row: number, from: number, count: number) {
  const text = largeLineText(line)
  const start = line * LINE_BYTES
  const slice = text.slice(from, from + count)
  const startCol = Math.min(from, text.length)
  return {
    line, row, start, text: slice, textStart: start + startCol, startCol,
    runs: slice.length ? [[slice.length, 1, 1, 1]] : [],
    firstCol: from, width: text.length, byteLen: text.length,
    moreLeft: from > 0, moreRight: text.length > from + count, wide: [], highlights: [],
  }
}

export function largeViewport(req: ViewportRequest) {
  const firstLine = Math.max(0, Math.floor(req.firstLine ?? 0))
  const rows = Math.max(0, Math.floor(req.rows ?? 0))
  const before = Math.max(0, Math.floor(req.before ?? 0))
  const wrap = typeof req.wrap === 'number' && req.wrap > 0 ? Math.floor(req.wrap) : null
  if (!wrap) {
    const cols = Math.max(0, Math.floor(req.cols ?? 0))
    const firstCol = Math.max(0, Math.floor(req.firstCol ?? 0))
    const from = Math.max(0, firstLine - before)
    const to = Math.min(LARGE_LINES, firstLine + rows)
    const out = []
    for (let line = from; line < to; line++) out.push(viewRow(line, 0, firstCol, cols))
    return { rows: out, top: firstLine - from, status: largeStatus() }
  }
  const rowsOf = (line: number) => Math.max(1, Math.ceil(largeLineText(line).length / wrap))
  let line = Math.min(firstLine, LARGE_LINES - 1)
  let row = Math.min(Math.max(0, Math.floor(req.firstRow ?? 0)), rowsOf(line) - 1)
  const forward = () => {
    if (row + 1 < rowsOf(line)) row++
    else if (line + 1 < LARGE_LINES) (line++, (row = 0))
    else return false
    return true
  }
  for (let i = 0; i < Math.max(0, Math.floor(req.skipRows ?? 0)); i++) if (!forward()) break
  let top = 0
  while (top < before) {
    if (row > 0) row--
    else if (line > 0) (line--, (row = rowsOf(line) - 1))
    else break
    top++
  }
  const out = []
  for (let i = 0; i < rows + top; i++) {
    const wrapped = viewRow(line, row, row * wrap, wrap)
    out.push({ ...wrapped, moreRight: row < rowsOf(line) - 1 })
    if (!forward()) break
  }
  return { rows: out, top, status: largeStatus() }
}

export function largeMove(offset: number, motion: string): { offset: number; line: number; col: number; row: number } {
  const lineStart = Math.floor(offset / LINE_BYTES) * LINE_BYTES
  const moves: Record<string, () => number> = {
    left: () => offset - 1,
    right: () => offset + 1,
    home: () => lineStart,
    lineStart: () => lineStart,
    lineEnd: () => lineStart + largeLineText(lineStart / LINE_BYTES).length,
    up: () => offset - LINE_BYTES,
    down: () => offset + LINE_BYTES,
    docStart: () => 0,
    docEnd: () => LARGE_SIZE,
  }
  const moved = Object.hasOwn(moves, motion) ? moves[motion]() : offset
  const at = Math.min(LARGE_SIZE, Math.max(0, moved))
  const line = Math.floor(at / LINE_BYTES)
  return { offset: at, line, col: at - line * LINE_BYTES, row: 0 }
}

// ---------------------------------------------------------------------------------------------
// Answers by value

// Methods whose answer is one fixed empty value; every other method without a behaviour of its
// own answers nothing.
export const emptyAnswers: Record<string, () => unknown> = {}
const fill = (names: string, value: () => unknown) => {
  for (const name of names.split(/\s+/).filter(Boolean)) emptyAnswers[name] = value
}
fill(`processMemoryMb initialFile agentGeminiAuth agentAntigravityAuth agentCodexLimits agentCliFind
  sublimeKeymap largeFind largeSearchIndexAt largeLineOp largeSaveProgress largeLineStart sessionRead
  bufferRead undoRead gitStatus gitHeadText sshGitStatus sshGitHeadText updateCheck nodeInfo`, () => null)
fill(`textChanged mcpAntigravityConfig remotePublish associationsMakeDefault historyAdd largeSave
  sshHasSecret packagesNpmInstall`, () => false)
fill('fsCopyTo', () => true)
fill(`mcpClientConfig agentSaveImage agentScreenshot batchRead releaseNotesPage largeText historyRead
  diffUnified packagesRead sshPersistentCapture terminalLocalCapture syncRemoveDevice`, () => '')
fill(`syncFolders syncImport agentApiKeySet agentApiModels agentApiImage associationsApply batchScripts
  batchLogs largeFindAll largeSqlStructure largeSearchHits windowsRead fsCopy historyList diffHunks
  packagesInstalled sshLive sshTransferCheck sshKeysList sshList sshPersistentSessions
  terminalLocalMultiplexers terminalLocalSessions sshDragPrepare sshKeyCheck analysisDetect
  sshImportOpenssh gitRepositories`, () => [])
fill('agentApiKeys sshKeyPlaces analysisBridge', () => ({}))
fill('largeReplaceAll buffersKeepOnly lspStart sshForgetHostKey', () => 0)
fill('sshChmodTree', () => 1)

const syncStatus = () => ({ state: 'off', last: 0, error: null, folder: '', deviceId: '', deviceName: '', groups: [], devices: [] })
const mcpStatus = (port = 0) => ({ running: false, port, url: '', token: '', keyring: true })
const pairing = () => ({ sessionId: '', expiresAt: '', pairRudi: null, pairExpiresAt: null, pairUrl: null, devices: [] })
const changes = () => ({ incoming: {}, localOnly: {}, replaced: {} })

const fixedAnswers: Record<string, (...args: unknown[]) => unknown> = {
  coreVersion: () => '0.0.0 (mock)',
  openArgs: () => ({ items: [], search: null, benchScroll: false }),
  sublimePreferences: () => '{ "font_size": 24 }',
  largeStatus,
  largeEditState, largeEdit: largeEditState, largeUndo: largeEditState, largeRedo: largeEditState, largeApply: largeEditState,
  largeSearchStatus,
  largeSearchStart: () => 1,
  largeMemory: () => ({ budget: 268_435_456, files: [] }),
  largeLocateByte: (_id, offset) => Math.floor(Number(offset) / LINE_BYTES),
  largePositionOfOffset: (_id, offset) => ({ line: Math.floor(Number(offset) / LINE_BYTES), col: Number(offset) % LINE_BYTES }),
  largeWordAt: (_id, offset) => [offset, offset],
  largeSplitLines: (_id, start, end) => [[start, end]],
  syncStatus, syncNow: syncStatus, syncConfigure: syncStatus,
  syncProbe: () => ({ exists: false, created: 0, createdBy: '', devices: [], computerName: 'Dev' }),
  syncDefaults: () => ({ groups: ['servers', 'keys', 'secrets', 'settings', 'themes', 'batches'], computerName: 'Dev', machineSettings: [] }),
  syncUnlock: changes, syncImportPreview: changes,
  syncCreate: () => 'ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZAB-CDEF',
  mcpStart: (port) => mcpStatus(Number(port) || 0), mcpStatus: () => mcpStatus(), mcpNewToken: () => mcpStatus(),
  remoteStart: pairing, remotePairRudi: pairing,
  remoteBlob: () => ({ key_id: 0, bytes: 0, blob_id: '', nonce: '', mime: '', sha256: '' }),
  associationsInfo: () => ({ platform: 'windows', groups: [], registered: [], defaults: [], firstRunDefaults: [] }),
  batchFolder: () => ({ path: '/mock/Batches', internal: true }),
  batchSaveScript: (_custom, rel) => `/mock/Batches/scripts/${String(rel)}.sh`,
  batchSaveLog: () => '/mock/Batches/logs/x.log',
  batchAppendLog: () => '/mock/Batches/logs/agente-ia/x.log',
  gitRun: () => ({ status: 0, stdout: '', stderr: '' }), sshGitRun: () => ({ status: 0, stdout: '', stderr: '' }),
  agentCliRun: () => ({ rudi: 1, stdout: '', stderr: '' }),
  analysisExec: () => ({ status: 0, ms: 0, stopped: false, stdout: '', stderr: '', command: '' }),
  analysisRun: () => ({ analyzer: '', name: '', version: null, facts: [], warnings: [], sections: [], files: 0, read: 0, truncated: false, runtime: null, actions: null }),
  analysisPhp: () => ({
    binaries: [],
    hints: { phpVersionFile: null, pools: [], fcgid: [], handler: null, constraint: null, minimum: null },
    choice: { path: null, reason: 'none' },
    user: null,
    owner: null,
  }),
  sshGitRepositories: () => ({ git: false, repos: [], bare: [] }),
  packagesCatalog: () => ({ format: 1, packages: [] }),
  renameFind: () => ({ outcome: 'nothing', reason: 'nothing', name: '' }),
  renameApply: () => ({ files: 0, edits: 0, skipped: [] }),
  replaceInFiles: () => ({ files: 0, replacements: 0, skipped: [] }),
  fsCopyInto: (paths) => ({ copied: Array.isArray(paths) ? paths : [], conflicts: [] }),
  fsExists: (paths) => (Array.isArray(paths) ? paths.map(() => null) : []),
  diffWords: (pairs) => (Array.isArray(pairs) ? pairs.map(() => [[], []]) : []),
  sshMultiplexers: () => ['tmux'],
  windowOpen: (key) => key,
  imageRead: () => new Uint8Array(0),
  terminalProfiles: () => ({ profiles: [{ id: 'mock', name: 'mock', program: 'mock', kind: 'shell', pathStyle: 'unix' }], default: 'mock' }),
  terminalShellPath: (_style, path) => path,
  clipboardText: () => navigator.clipboard.readText(),
  openUrl: (url) => void window.open(String(url), '_blank'),
  openSite: (path) => void window.open(`https://${SITE_HOST}/${String(path ?? '')}`, '_blank'),
  openContact: () => void window.open(`mailto:${CONTACT}`, '_blank'),
}

const refusals: Record<string, unknown> = {
  sshConnect: { rudi: 'ssh.connect', message: 'no SSH in the browser' },
  sshStat: { rudi: 'ssh.offline', message: 'offline' },
  sshTextOpen: { rudi: 'ssh.offline', message: 'offline' },
  sshTextSave: { rudi: 'ssh.offline', message: 'offline' },
  sshTransfer: { rudi: 'ssh.offline', message: 'offline' },
  sshKeyInstall: { rudi: 'ssh.offline', message: 'offline' },
  sshKeyGenerate: { rudi: 'ssh.key', message: 'no keys in the browser' },
  largeOpenRemote: 'mock',
  sshBitviseProfiles: 'Bitvise import requires the desktop app',
  sshBitviseInstall: 'Bitvise bridge requires Windows',
  packagesInstall: 'no packages in the browser',
}

// ---------------------------------------------------------------------------------------------
// The back end

const baseName = (path: string) => path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1)
const parentOf = (path: string) => path.slice(0, Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')))

export const SAMPLE_FILES: readonly [string, string][] = [
  ['C:/mock/README.md', '# Uvo Rudi\n\nEditor de exemplo no navegador (backend simulado).\n'],
  [
    'C:/mock/app.php',
    "<?php\n\nnamespace App;\n\nclass User\n{\n    public function name(): string\n    {\n        return 'Uvo';\n    }\n}\n",
  ],
]

// The methods with behaviour, over one page's memory.
function behaviours(): Record<string, (...args: never[]) => unknown> {
  const files = new Map<string, string>(SAMPLE_FILES)
  const config = new Map<string, string>()
  let saves = 0
  let terminalIds = 0
  const terminals = new Map<number, (data: string) => void>()
  const utf8 = new TextEncoder()

  const fingerprint = (text: string) => ({ size: text.length, modified: String(saves), fileId: null, samples: 0 })
  const later = (fn: () => void) => setTimeout(fn, 0)

  return {
    textOpen: (path: string) => {
      const text = files.get(path)
      if (text === undefined) throw { rudi: 'io', message: 'not found', detail: path }
      return {
        kind: 'text', path, name: baseName(path), size: text.length, encoding: 'utf-8', bom: false,
        lineEnding: 'lf', lossy: false, readonly: false, fingerprint: fingerprint(text), text,
      }
    },
    textSave: (text: string, meta: { path: string }) => {
      saves++
      files.set(meta.path, text ?? '')
      return { path: meta.path, name: baseName(meta.path), fingerprint: fingerprint(text ?? '') }
    },
    treeList: (folder: string) =>
      [...files]
        .filter(() => typeof folder === 'string')
        .filter(([path]) => path.startsWith(folder + '/') && !path.slice(folder.length + 1).includes('/'))
        .map(([path, text]) => ({ name: baseName(path), isDir: false, size: text.length, modified: null, symlink: false })),
    fsCreateFile: (path: string) => void files.set(path, ''),
    fsRename: (from: string, to: string) => {
      const text = files.get(from) ?? ''
      files.delete(from)
      files.set(to, text)
    },
    fsTrash: (paths: string[]) => void (Array.isArray(paths) ? paths : []).forEach((path) => files.delete(path)),
    fsDuplicate: (path: string) => {
      const copy = `${path} copy`
      files.set(copy, files.get(path) ?? '')
      return copy
    },
    configRead: (name: string) => ({ path: `C:/mock/config/${name}`, text: config.get(name) ?? null }),
    configWrite: (name: string, text: string) => {
      config.set(name, text)
      return `C:/mock/config/${name}`
    },
    nearestFolder: (path: string) => ({ folder: parentOf(path), parentExists: true }),
    filesIndex: () => files.size,
    filesQuery: (query: string) => {
      const q = String(query ?? '').toLowerCase()
      return [...files.keys()].filter((p) => p.toLowerCase().includes(q)).map((path) => ({ path, score: 1, indices: [] }))
    },
    findInFiles: (request: { pattern?: string }, onEvent: Callback) => {
      const pattern = String(request?.pattern ?? '').toLowerCase()
      const matches: unknown[] = []
      for (const [path, text] of files) {
        text.split('\n').forEach((line, i) => {
          const at = line.toLowerCase().indexOf(pattern)
          if (at >= 0) matches.push({ path, line: i + 1, text: line, ranges: [[at, at + pattern.length]], offset: 0 })
        })
      }
      const paths = new Set(matches.map((m) => (m as { path: string }).path))
      later(() => {
        tell(onEvent, { kind: 'batch', matches })
        tell(onEvent, { kind: 'done', files: paths.size, lines: matches.length, truncated: false, cancelled: false })
      })
      return 1
    },
    compareFolders: (_l: unknown, _r: unknown, _skip: unknown, onEvent: Callback) => {
      tell(onEvent, { kind: 'folders', entries: [], cancelled: false })
      return 1
    },
    compareLarge: (_l: unknown, _r: unknown, _options: unknown, onEvent: Callback) => {
      tell(onEvent, { kind: 'large', identical: true, leftLines: 0, rightLines: 0, truncated: false, hunks: [] })
      return 1
    },
    terminalSpawn: (_spec: unknown, onOutput: Callback) => {
      const id = ++terminalIds
      const send = (text: string) => tell(onOutput, utf8.encode(text))
      terminals.set(id, (data) => send(data === '\r' ? '\r\n$ ' : data))
      later(() => send('Terminal simulado (navegador)\r\n$ '))
      return { id, pid: null }
    },
    terminalWrite: (id: number, data: string) => terminals.get(id)?.(String(data)),
    terminalKill: (id: number) => void terminals.delete(id),
    largeOpen: (path: string) => ({
      id: 1, path, name: path, size: LARGE_SIZE, lineEnding: '\n', encoding: 'utf-8', bom: false, recovered: false, pending: null,
    }),
    largeRecover: (dir: string) => ({
      id: 1, path: dir, name: dir, size: LARGE_SIZE, lineEnding: '\n', encoding: 'utf-8', bom: false, recovered: true, pending: null,
    }),
    largeViewport: (_id: unknown, req: ViewportRequest) => largeViewport(req ?? {}),
    largeMove: (_id: unknown, offset: number, motion: string) => largeMove(Number(offset), motion),
    largeMoveMany: (_id: unknown, offsets: number[], motion: string) =>
      (Array.isArray(offsets) ? offsets : []).map((o) => ({ offset: largeMove(Number(o), motion).offset, goal: null })),
  }
}

export function createMockBackend(): Backend {
  const behaviour = behaviours()
  const backend: Backend = {}
  const asMethod = (fn: (...args: never[]) => unknown): Method => async (...args: unknown[]) => (fn as (...a: unknown[]) => unknown)(...args)
  for (const row of commandRows) {
    const name = row.method
    if (Object.hasOwn(behaviour, name)) backend[name] = asMethod(behaviour[name])
    else if (Object.hasOwn(refusals, name)) backend[name] = async () => Promise.reject(refusals[name])
    else if (Object.hasOwn(fixedAnswers, name)) backend[name] = asMethod(fixedAnswers[name])
    else if (Object.hasOwn(emptyAnswers, name)) backend[name] = asMethod(emptyAnswers[name])
    else backend[name] = async () => undefined
  }
  for (const row of eventRows) backend[row.method] = async () => () => undefined
  Object.assign(backend, {
    pickFile: async () => 'mock.sql',
    pickFiles: async () => ['C:/mock/app.php'],
    pickFolder: async () => 'C:/mock',
    pickSavePath: async () => null,
  })
  return Object.freeze(backend)
}

/** Every method name the mock answers on purpose (behaviour, refusal or fixed value). */
export const answeredOnPurpose = (): string[] => [
  ...Object.keys(behaviours()),
  ...Object.keys(refusals),
  ...Object.keys(fixedAnswers),
  ...Object.keys(emptyAnswers),
]
