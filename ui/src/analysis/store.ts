// The window's project analysis: which project and package, the last snapshot, the section on
// show, and the console runs of the project's PHP. Every back-end call goes through `backend`.
import { reactive, ref } from 'vue'
import { backend } from '../backend'
import { askUser } from '../dialogs/queue'
import { errorText, translate, uiLanguage } from '../i18n'
import { compareVersions, minimumOf } from '../packages/catalog'
import { settingsStore } from '../settings'
import { shell } from '../shell'
import { currentTab, openPath, tabLocation, workspace } from '../workbench/model'
import { showBridge, closeBridge, bridgeTitle, type BridgeCall } from './bridge'
import { loadPhp, php, phpKnown, runSpec, settleRunAs } from './php'

export interface AnalysisItem {
  name: string
  path?: string
  line?: number
  fields: Record<string, string | string[]>
}

export interface AnalysisSection {
  id: string
  name: unknown
  icon: string
  group: string
  columns: unknown
  live: unknown
  items: AnalysisItem[]
  truncated: boolean
  error?: string
}

export interface AnalysisSnapshot {
  analyzer: string
  name: unknown
  version: string | null
  facts: { id: string; label: unknown; value: string; text?: unknown }[]
  warnings: { level: string; message: unknown; count?: number }[]
  sections: AnalysisSection[]
  files: number
  read: number
  truncated: boolean
  runtime: { console?: string[]; consoleName?: string; kind?: string; features?: unknown } | null
  actions: unknown
}

export interface ConsoleRun {
  job: string
  line: string
  running: boolean
  status: number | null
  stopped: boolean
  ms: number
  output: string
  command: string
  failed: string | null
}

interface InstalledPackage {
  id: string
  manifest?: { type?: string; bridge?: unknown; requires?: { app?: unknown } | null } | null
}

/** An entry of the profile's "actions": console arguments or a bridge action, with its label. */
export interface AnalysisAction {
  id?: string
  label?: unknown
  group?: string
  args?: string[] | string
  bridge?: string
  params?: Record<string, unknown>
  // true, or the question's text (a string or texts by language): asked before the action runs.
  confirm?: unknown
  danger?: boolean
}

export const analysis = reactive({
  connection: null as string | null,
  root: null as string | null,
  package: null as string | null,
  snapshot: null as AnalysisSnapshot | null,
  running: false,
  error: null as string | null,
  section: null as string | null,
  runs: [] as ConsoleRun[],
  // Several roots or packages matched: the user picks one.
  choices: [] as ProjectMatch[],
  // The analysis packages that bring a bridge script.
  bridges: [] as string[],
})

export interface ProjectMatch {
  connection: string | null
  root: string
  package: string
}

const HEIGHT_KEY = 'uvo-analysis-height'

function storedHeight(): number {
  const stored = Number(globalThis.localStorage?.getItem(HEIGHT_KEY))
  if (Number.isFinite(stored) && stored >= 120) return stored
  return Math.round((globalThis.innerHeight ?? 800) * 0.45)
}

/** The analysis tool window's height, kept in local storage. */
export const analysisHeight = ref(storedHeight())
export function setAnalysisHeight(height: number): void {
  analysisHeight.value = height
  globalThis.localStorage?.setItem(HEIGHT_KEY, String(height))
}

/** A text the profile gave as a string or as texts by language. */
export function localText(value: unknown): string {
  if (typeof value === 'string') return value
  if (value && typeof value === 'object') {
    const byLanguage = value as Record<string, unknown>
    for (const key of [uiLanguage, 'en']) if (typeof byLanguage[key] === 'string') return byLanguage[key] as string
    const first = Object.values(byLanguage).find((v) => typeof v === 'string')
    if (typeof first === 'string') return first
  }
  return ''
}

/** "ssh://<connection>/path" into its connection and server path; a local path as it is. */
export function splitLocation(path: string): { connection: string | null; path: string } {
  if (!path.startsWith('ssh://')) return { connection: null, path }
  const rest = path.slice('ssh://'.length)
  const slash = rest.indexOf('/')
  if (slash < 0) return { connection: rest, path: '/' }
  return { connection: rest.slice(0, slash), path: rest.slice(slash) }
}

function joinPath(root: string, relative: string): string {
  return root.endsWith('/') ? root + relative : `${root}/${relative}`
}

export function openAnalysisPanel(): void {
  workspace.focusMode = false
  workspace.bottomTool = 'analysis'
}

async function analyzerIds(): Promise<string[]> {
  const installed = ((await backend.packagesInstalled()) ?? []) as InstalledPackage[]
  const disabled = settingsStore.settings.packages_disabled
  const off = Array.isArray(disabled) ? (disabled as string[]) : []
  const version = String(await shell().invoke('plugin:app|version', {}).catch(() => '0'))
  // A package written for a later editor may use profile members this one does not know.
  const met = (p: InstalledPackage) => {
    const needed = minimumOf(p.manifest?.requires?.app)
    return !needed || compareVersions(version, needed) >= 0
  }
  const usable = installed.filter((p) => p.manifest?.type === 'analyzer' && !off.includes(p.id) && met(p))
  analysis.bridges = usable.filter((p) => typeof p.manifest?.bridge === 'string').map((p) => p.id)
  return usable.map((p) => p.id)
}

/** Runs the analysis of the project that `path` lies in (local or "ssh://"), in the bottom panel. */
export async function analyzePath(path: string): Promise<void> {
  openAnalysisPanel()
  const location = splitLocation(path)
  analysis.running = true
  analysis.error = null
  try {
    const packages = await analyzerIds()
    if (!packages.length) {
      analysis.error = translate('an.noPackages')
      return
    }
    const matches = ((await backend.analysisDetect(location.connection, location.path, packages)) ?? []) as {
      root: string
      package: string
    }[]
    analysis.choices = []
    if (!matches.length) {
      analysis.error = translate('an.notRecognised')
      return
    }
    if (matches.length > 1) {
      analysis.choices = matches.map((m) => ({ connection: location.connection, ...m }))
      return
    }
    await run(location.connection, matches[0].root, matches[0].package)
  } catch (failure) {
    analysis.error = errorText(failure)
  } finally {
    analysis.running = false
  }
}

async function run(connection: string | null, root: string, pkg: string): Promise<void> {
  const snapshot = (await backend.analysisRun(connection, root, pkg)) as AnalysisSnapshot
  const moved = analysis.connection !== connection || analysis.root !== root || analysis.package !== pkg
  if (moved) closeBridge()
  analysis.connection = connection
  analysis.root = root
  analysis.package = pkg
  analysis.snapshot = snapshot
  if (!snapshot.sections.some((s) => s.id === analysis.section)) analysis.section = snapshot.sections[0]?.id ?? null
  if (runsPhp(snapshot) && (moved || !php.env)) void loadPhp(connection, root)
}

async function runShown(connection: string | null, root: string, pkg: string): Promise<void> {
  analysis.running = true
  analysis.error = null
  try {
    await run(connection, root, pkg)
  } catch (failure) {
    analysis.error = errorText(failure)
  } finally {
    analysis.running = false
  }
}

/** The same project and package again. */
export function refreshAnalysis(): Promise<void> {
  if (!analysis.root || !analysis.package) return Promise.resolve()
  return runShown(analysis.connection, analysis.root, analysis.package)
}

/** One of several matching roots and packages. */
export function chooseProject(choice: ProjectMatch): Promise<void> {
  analysis.choices = []
  return runShown(choice.connection, choice.root, choice.package)
}

/** The path "Analyze project" starts from: the given one, the active tab's file (a server file in
 *  its "ssh://" form), the first folder. */
export function analysisStartPath(given?: unknown): string | null {
  if (typeof given === 'string' && given) return given
  const tab = currentTab()
  return (tab && tabLocation(tab)) || workspace.folders[0] || null
}

export function openItem(item: AnalysisItem): Promise<unknown> {
  if (!item.path || !analysis.root) return Promise.resolve(undefined)
  const full = joinPath(analysis.root, item.path)
  const target = analysis.connection ? `ssh://${analysis.connection}${full}` : full
  return openPath(target, item.line ? { line: item.line } : {})
}

let jobCounter = 0
function jobId(): string {
  jobCounter += 1
  return `an-${Date.now().toString(36)}-${jobCounter}`
}

/** The interpreters are known and, on a server that needs it, "Run PHP as whom?" is answered. */
async function readyToRun(): Promise<boolean> {
  if (!analysis.root) return false
  // A run started while the interpreters are still being read waits for them, so that a server
  // whose folder another user owns asks "Run PHP as whom?" first.
  await phpKnown(analysis.connection, analysis.root)
  return settleRunAs()
}

/** Runs the console prefix of the project's runtime followed by the typed words. */
export function runConsole(line: string): Promise<void> {
  return runConsoleWords(line.trim().split(/\s+/).filter(Boolean), line)
}

async function runConsoleWords(words: string[], line: string): Promise<void> {
  if (!analysis.root) return
  const prefix = analysis.snapshot?.runtime?.console ?? []
  const entry = reactive<ConsoleRun>({
    job: jobId(), line, running: true, status: null, stopped: false, ms: 0, output: '', command: '', failed: null,
  })
  analysis.runs.push(entry)
  try {
    if (!(await readyToRun())) {
      entry.failed = translate('an.notAsked')
      return
    }
    const out = (await backend.analysisExec(entry.job, analysis.connection, analysis.root, runSpec(600), [
      ...prefix,
      ...words,
    ])) as { status: number | null; stdout: string; stderr: string; ms: number; stopped: boolean; command: string }
    entry.status = out.status
    entry.stopped = out.stopped
    entry.ms = out.ms
    entry.output = out.stdout + out.stderr
    entry.command = out.command
  } catch (failure) {
    entry.failed = errorText(failure)
  } finally {
    entry.running = false
  }
}

/** The kept entries of the profile's actions that the panel can carry out. */
export function snapshotActions(snapshot: AnalysisSnapshot | null = analysis.snapshot): AnalysisAction[] {
  const actions = snapshot?.actions
  if (!Array.isArray(actions)) return []
  return actions.filter(
    (a): a is AnalysisAction =>
      !!a && typeof a === 'object' && (typeof (a as AnalysisAction).bridge === 'string' || (a as AnalysisAction).args !== undefined),
  )
}

export function actionLabel(action: AnalysisAction): string {
  const words = typeof action.args === 'string' ? action.args : action.args?.join(' ')
  return localText(action.label) || action.id || action.bridge || words || ''
}

/** The package has a bridge script the panel can call. */
export function hasBridge(): boolean {
  return !!analysis.package && analysis.bridges.includes(analysis.package)
}

/** The project runs on PHP: its runtime's "kind" says so, or its package brings a bridge script. */
export function runsPhp(snapshot: AnalysisSnapshot | null = analysis.snapshot): boolean {
  return snapshot?.runtime?.kind === 'php' || hasBridge()
}

export type BridgeViewName = 'info' | 'tables' | 'queues'

/** The bridge views on offer: those the runtime's "features" name ("database" for the tables),
 *  or all of them when it names none. */
export function bridgeViews(snapshot: AnalysisSnapshot | null = analysis.snapshot): BridgeViewName[] {
  const all: BridgeViewName[] = ['info', 'tables', 'queues']
  const features = snapshot?.runtime?.features
  if (!Array.isArray(features)) return all
  return all.filter((view) => features.includes(view) || (view === 'tables' && features.includes('database')))
}

/** Where and how the bridge runs, once "Run PHP as whom?" is settled; null when dismissed. */
export async function bridgeCall(): Promise<BridgeCall | null> {
  if (!analysis.root || !analysis.package) return null
  if (!(await readyToRun())) return null
  return { connection: analysis.connection, root: analysis.root, package: analysis.package, spec: runSpec() }
}

/** A bridge view: "info", "tables" or "queues". */
export async function openBridgeView(view: 'info' | 'tables' | 'queues'): Promise<void> {
  const call = await bridgeCall()
  if (call) await showBridge(call, view, bridgeTitle(view), view)
}

/** A section's live rows: the bridge action that its `live` setting names. */
export async function loadLive(section: AnalysisSection): Promise<void> {
  const live = section.live as { action?: unknown; params?: unknown } | null
  if (!live || typeof live.action !== 'string') return
  const call = await bridgeCall()
  const params = live.params && typeof live.params === 'object' ? (live.params as Record<string, unknown>) : null
  if (call) await showBridge(call, 'live', localText(section.name) || section.id, live.action, params)
}

/** A section that lists the project's models: its rows can ask the bridge about their model. */
export function isModelSection(section: AnalysisSection): boolean {
  const live = section.live as { detail?: unknown } | null
  return section.id === 'models' || (!!live && typeof live === 'object' && live.detail === 'model')
}

/** What the bridge knows of a model row: its class (the row's "class" field, else its name) and
 *  its file, as the row gives it relative to the project. */
export function modelParams(item: AnalysisItem): { class: string; path: string } {
  const field = item.fields.class
  return { class: typeof field === 'string' && field ? field : item.name, path: item.path ?? '' }
}

export async function openModel(item: AnalysisItem): Promise<void> {
  const call = await bridgeCall()
  if (call) await showBridge(call, 'model', translate('an.bridge.model', { name: item.name }), 'model', modelParams(item))
}

/** The actions in runs of the same "group", in the order each group first appears. */
export function actionGroups(actions: AnalysisAction[]): { group: string; actions: AnalysisAction[] }[] {
  const groups: { group: string; actions: AnalysisAction[] }[] = []
  for (const action of actions) {
    const group = typeof action.group === 'string' ? action.group : ''
    const found = groups.find((g) => g.group === group)
    if (found) found.actions.push(action)
    else groups.push({ group, actions: [action] })
  }
  return groups
}

/** A "confirm" or "danger" action asks first; true when it may run. */
async function confirmAction(action: AnalysisAction): Promise<boolean> {
  if (!action.confirm && action.danger !== true) return true
  const message = localText(action.confirm) || translate('an.confirm.message')
  const answer = await askUser(
    actionLabel(action),
    message,
    [
      { id: 'run', label: translate('an.confirm.run'), danger: action.danger === true, primary: action.danger !== true },
      { id: 'cancel', label: translate('dialog.cancel'), focus: true },
    ],
    'cancel',
  )
  return answer === 'run'
}

export async function runAnalysisAction(action: AnalysisAction): Promise<void> {
  if (!(await confirmAction(action))) return
  if (typeof action.bridge === 'string') {
    const call = await bridgeCall()
    if (call) await showBridge(call, 'action', actionLabel(action), action.bridge, action.params ?? null)
    return
  }
  const words = typeof action.args === 'string' ? action.args.split(/\s+/).filter(Boolean) : action.args ?? []
  await runConsoleWords(words, words.join(' '))
}

export function stopConsole(entry: ConsoleRun): void {
  void backend.analysisCancel(entry.job)
}

export function runSummary(entry: ConsoleRun): string {
  if (entry.failed) return translate('an.failed')
  if (entry.stopped) return translate('an.stopped')
  if (entry.status === 0) return translate('an.ok', { ms: entry.ms })
  return translate('an.exited', { code: entry.status ?? '?', ms: entry.ms })
}
