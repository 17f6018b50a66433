// The views that the analysis package's bridge script answers inside the project: the
// framework's information, the database's tables, a table's columns and rows, the queues, a
// section's live rows, one model of the project and the profile's bridge actions. Each answer is shown as a table.
import { reactive } from 'vue'
import { backend } from '../backend'
import { errorText, translate } from '../i18n'

export type BridgeView = 'info' | 'tables' | 'columns' | 'query' | 'queues' | 'live' | 'action' | 'model'

export interface BridgeTable {
  columns: string[]
  rows: string[][]
}

export const bridge = reactive({
  view: null as BridgeView | null,
  title: '',
  running: false,
  job: null as string | null,
  error: null as string | null,
  where: null as string | null,
  table: null as BridgeTable | null,
  // The database table whose columns or rows are shown.
  dbTable: null as string | null,
  offset: 0,
  sql: '',
})

export const QUERY_LIMIT = 100

function cellText(value: unknown): string {
  if (value === null || value === undefined) return ''
  if (typeof value === 'string') return value
  if (typeof value === 'number' || typeof value === 'boolean') return String(value)
  return JSON.stringify(value)
}

const LIST_MEMBERS = ['rows', 'items', 'tables', 'columns', 'queues', 'data', 'routes', 'jobs']

/** Any answer as a table: a list of records or values, a record holding such a list, or the
 *  members of a record as name and value. */
export function replyTable(reply: unknown): BridgeTable {
  let list: unknown[] | null = Array.isArray(reply) ? reply : null
  let named: string[] | null = null
  if (!list && reply && typeof reply === 'object') {
    const record = reply as Record<string, unknown>
    const member = LIST_MEMBERS.find((m) => Array.isArray(record[m]))
    if (member) {
      list = record[member] as unknown[]
      if (Array.isArray(record.columns) && member !== 'columns') named = (record.columns as unknown[]).map(cellText)
    }
  }
  if (!list) {
    if (reply && typeof reply === 'object')
      return { columns: ['name', 'value'], rows: Object.entries(reply as Record<string, unknown>).map(([k, v]) => [k, cellText(v)]) }
    return { columns: ['value'], rows: [[cellText(reply)]] }
  }
  if (list.every((v) => v && typeof v === 'object' && !Array.isArray(v))) {
    const columns = named ?? [...new Set(list.flatMap((v) => Object.keys(v as object)))]
    return { columns, rows: list.map((v) => columns.map((c) => cellText((v as Record<string, unknown>)[c]))) }
  }
  if (list.every(Array.isArray)) {
    const width = Math.max(0, ...list.map((v) => (v as unknown[]).length))
    const columns = named ?? Array.from({ length: width }, (_, i) => String(i + 1))
    return { columns, rows: list.map((v) => columns.map((_, i) => cellText((v as unknown[])[i]))) }
  }
  return { columns: ['value'], rows: list.map((v) => [cellText(v)]) }
}

/** The script's own failure inside an answer: an "error" that is there and neither empty nor false. */
export function replyFailure(reply: unknown): { message: string; where: string | null } | null {
  if (!reply || typeof reply !== 'object' || Array.isArray(reply)) return null
  const r = reply as Record<string, unknown>
  if (!('error' in r) || r.error === false || r.error === '' || r.error === null) return null
  const message = typeof r.message === 'string' && r.message ? r.message : cellText(r.error)
  return { message, where: typeof r.where === 'string' && r.where ? r.where : null }
}

/** The name of a table as the "tables" answer lists it. */
export function tableName(row: string[], columns: string[]): string {
  const at = columns.indexOf('name')
  return row[at >= 0 ? at : 0] ?? ''
}

export interface BridgeCall {
  connection: string | null
  root: string
  package: string
  spec: Record<string, unknown>
}

let counter = 0
function jobId(): string {
  counter += 1
  return `an-bridge-${Date.now().toString(36)}-${counter}`
}

/** Runs one action and shows its answer under `view`. */
export async function showBridge(
  call: BridgeCall,
  view: BridgeView,
  title: string,
  action: string,
  params: Record<string, unknown> | null = null,
  withJob = false,
): Promise<void> {
  if (bridge.job) void backend.analysisCancel(bridge.job)
  const job = withJob ? jobId() : null
  Object.assign(bridge, { view, title, running: true, job, error: null, where: null, table: null })
  try {
    const reply = await backend.analysisBridge(job, call.connection, call.root, call.package, call.spec, action, params)
    if (bridge.view !== view || bridge.job !== job) return
    const failure = replyFailure(reply)
    if (failure) {
      bridge.error = failure.message
      bridge.where = failure.where
    } else bridge.table = replyTable(reply)
  } catch (failure) {
    if (bridge.view === view && bridge.job === job) bridge.error = errorText(failure)
  } finally {
    if (bridge.view === view && bridge.job === job) {
      bridge.running = false
      bridge.job = null
    }
  }
}

export function stopBridge(): void {
  if (bridge.job) void backend.analysisCancel(bridge.job)
}

export function closeBridge(): void {
  stopBridge()
  Object.assign(bridge, { view: null, running: false, job: null, error: null, where: null, table: null })
}

export function queryParams(): Record<string, unknown> {
  const sql = bridge.sql.trim()
  const target = sql ? { sql } : { table: bridge.dbTable }
  return { ...target, offset: bridge.offset, limit: QUERY_LIMIT }
}

export function bridgeTitle(view: BridgeView, table?: string | null): string {
  if (view === 'columns' || view === 'query') return translate(`an.bridge.${view}`, { table: table ?? '' })
  return translate(`an.bridge.${view}`)
}
