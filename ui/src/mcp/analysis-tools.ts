// The window tools over what the editor found in the code: the language servers' problems, and
// the project analysis (its snapshot, one section's rows, read-only database queries through the
// project's own framework and its console), through the same store as the analysis panel.
import { analysis, analyzePath, analysisStartPath } from '../analysis'
import { localText, runConsole } from '../analysis/store'
import { auditAgentAction } from '../batch/log'
import { backend } from '../backend'
import { allProblems } from '../lsp/servers'
import { integer, integerProp, keepEnd, objectSchema, readOnly, requiredText, text, textProp, type Args, type WindowTool } from './schema'

const ROWS = 100
const ROWS_MOST = 1000
const QUERY_LIMIT = 100
const SEVERITY = ['', 'error', 'warning', 'information', 'hint']

function problems(args: Args) {
  const path = text(args, 'path')
  const files = allProblems().filter((file) => !path || file.path === path || file.path.startsWith(path.replace(/\/+$/, '') + '/'))
  return files.map((file) => ({
    path: file.path,
    problems: file.diagnostics.map((d) => ({
      line: d.range.start.line + 1,
      column: d.range.start.character + 1,
      severity: SEVERITY[d.severity ?? 1] ?? 'error',
      message: d.message,
      source: d.source ?? null,
    })),
  }))
}

function snapshotSummary() {
  const snap = analysis.snapshot
  if (!snap) return null
  return {
    root: analysis.connection ? `ssh://${analysis.connection}${analysis.root}` : analysis.root,
    package: analysis.package,
    name: localText(snap.name),
    version: snap.version,
    facts: snap.facts.map((f) => ({ id: f.id, label: localText(f.label), value: f.value })),
    warnings: snap.warnings.map((w) => ({ level: w.level, message: localText(w.message), count: w.count ?? null })),
    sections: snap.sections.map((s) => ({ id: s.id, name: localText(s.name), group: s.group, rows: s.items.length, truncated: s.truncated, error: s.error ?? null })),
    console: snap.runtime?.console ? snap.runtime.console.join(' ') : null,
  }
}

function requireProject() {
  if (!analysis.snapshot || !analysis.root || !analysis.package) throw new Error('No project is analysed: call analysis_open first.')
  return { connection: analysis.connection, root: analysis.root, package: analysis.package }
}

let queryCounter = 0
let lastQuery: string | null = null

async function query(args: Args) {
  const project = requireProject()
  const sql = requiredText(args, 'sql')
  const offset = Math.max(0, integer(args, 'offset', 0))
  // One query at a time, as in the panel: a new one stops the one before.
  if (lastQuery) void Promise.resolve(backend.analysisCancel(lastQuery)).catch(() => undefined)
  queryCounter += 1
  const job = `an-${Date.now().toString(36)}-q${queryCounter}`
  lastQuery = job
  const env = (await backend.analysisPhp(project.connection, project.root, null).catch(() => null)) as { choice?: { path?: string | null } } | null
  const reply = (await backend.analysisBridge(job, project.connection, project.root, project.package, { php: env?.choice?.path ?? 'php', timeoutSecs: 120 }, 'query', {
    sql,
    offset,
    limit: QUERY_LIMIT,
  })) as Record<string, unknown> | null
  if (lastQuery === job) lastQuery = null
  if (reply && typeof reply === 'object' && reply.error !== undefined && reply.error !== '' && reply.error !== false && reply.error !== null)
    throw new Error([reply.message, reply.where].filter((part) => typeof part === 'string' && part).join(' — ') || String(reply.error))
  return reply
}

export const analysisTools: WindowTool[] = [
  {
    name: 'get_problems',
    title: 'List the problems',
    description: "The language servers' problems of the open project's files (errors, warnings, hints), by file; optionally of one file or folder.",
    inputSchema: objectSchema({ path: textProp('A file or folder; default: all.') }),
    annotations: readOnly,
    run: problems,
  },
  {
    name: 'analysis_open',
    title: 'Analyse the project',
    description:
      'Runs the project analysis of the project that `path` lies in (default: the active file or the first folder) and shows it; answers its version, facts, warnings and sections (read one with analysis_view).',
    inputSchema: objectSchema({ path: textProp('A file or folder of the project (local or ssh://).') }),
    annotations: readOnly,
    run: async (args) => {
      const start = analysisStartPath(text(args, 'path') ?? undefined)
      if (!start) throw new Error('No project folder is open: give `path`.')
      await analyzePath(start)
      if (analysis.choices.length)
        return { choose: analysis.choices.map((c) => ({ root: c.connection ? `ssh://${c.connection}${c.root}` : c.root, package: c.package })), note: 'Several projects match: call analysis_open with one root as path.' }
      if (analysis.error) throw new Error(analysis.error)
      return snapshotSummary()
    },
  },
  {
    name: 'analysis_view',
    title: 'Read an analysis section',
    description: "The rows of one section of the project analysis (routes, models, settings and the like): each row's name, place and fields.",
    inputSchema: objectSchema(
      { section: textProp('The section id (from analysis_open).'), offset: integerProp('The first row (default 0).'), limit: integerProp(`How many rows (default ${ROWS}, at most ${ROWS_MOST}).`) },
      ['section'],
    ),
    annotations: readOnly,
    run: (args) => {
      requireProject()
      const id = requiredText(args, 'section')
      const section = analysis.snapshot!.sections.find((s) => s.id === id)
      if (!section) throw new Error(`No section "${id}"; there are: ${analysis.snapshot!.sections.map((s) => s.id).join(', ')}.`)
      const offset = Math.max(0, integer(args, 'offset', 0))
      const limit = Math.min(ROWS_MOST, Math.max(1, integer(args, 'limit', ROWS)))
      analysis.section = id
      return {
        section: id,
        name: localText(section.name),
        total: section.items.length,
        offset,
        rows: section.items.slice(offset, offset + limit).map((item) => ({ name: item.name, path: item.path ?? null, line: item.line ?? null, fields: item.fields })),
        truncated: section.truncated,
        error: section.error ?? null,
      }
    },
  },
  {
    name: 'analysis_query',
    title: 'Query the project database',
    description: `Runs a read-only SQL query through the project's own database connection (its framework's settings); answers columns and rows, ${QUERY_LIMIT} at a time from \`offset\`.`,
    inputSchema: objectSchema({ sql: textProp('The SQL (read-only).'), offset: integerProp('The first row (default 0).') }, ['sql']),
    annotations: { readOnlyHint: false, destructiveHint: true, openWorldHint: false },
    run: query,
  },
  {
    name: 'analysis_console',
    title: "Run the framework's console",
    description: "Runs the project's framework console (for example artisan) with the given words in the project's folder and waits; answers the exit status and output.",
    inputSchema: objectSchema({ command: textProp('The words after the console program.') }, ['command']),
    annotations: { readOnlyHint: false, destructiveHint: true, openWorldHint: true },
    run: async (args) => {
      requireProject()
      if (!analysis.snapshot?.runtime?.console?.length) throw new Error('This project has no console.')
      const line = requiredText(args, 'command')
      const before = analysis.runs.length
      await runConsole(line)
      const run = analysis.runs[before]
      if (!run) throw new Error('The console did not run.')
      await auditAgentAction({ session: args._session, client: args._client }, {
        kind: 'console',
        place: analysis.snapshot.runtime.consoleName ?? analysis.snapshot.runtime.console.join(' '),
        input: line,
        output: run.failed ?? run.output,
        code: run.status,
        seconds: Math.round(run.ms / 100) / 10,
      }, typeof document === 'undefined' ? '' : document.title)
      if (run.failed) throw new Error(run.failed)
      const kept = keepEnd(run.output)
      return { command: run.command, exit_code: run.status, stopped: run.stopped, ms: run.ms, output: kept.text, truncated: kept.truncated }
    },
  },
]
