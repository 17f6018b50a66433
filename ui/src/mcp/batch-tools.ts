// The window tools over batches of commands: the saved scripts and recent logs, reading and
// saving a script, and running a batch in a terminal until it ends or needs the user. They use
// the same store and runner as the batches panel and dialog, and every run is kept in the
// agents' audit log.
import { auditAgentAction, batchLogText } from '../batch/log'
import { parseBatch } from '../batch/parse'
import { batchRuns, batchStore, type BatchRun } from '../batch/state'
import { readBatchFile, refreshBatches, saveBatch } from '../batch/store'
import { connect, findConnection } from '../ssh/store'
import { activeTerminalKey, loadTerminals, terminals } from '../terminal'
import { serverId, terminalByKey } from './terminal-tools'
import {
  boolean,
  booleanProp,
  changing,
  integer,
  integerProp,
  keepEnd,
  objectSchema,
  readOnly,
  requiredText,
  text,
  textProp,
  type Args,
  type WindowTool,
} from './schema'

const RUN_WAIT_S = 600
const RUN_WAIT_MOST_S = 1800
const RECENT_LOGS = 30
const POLL_MS = 200
// The log is written just after the run ends; the answer waits this long for its path.
const LOG_WAIT_MS = 3000

const pause = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms))

function runRecord(run: BatchRun) {
  return {
    terminal: run.key,
    batch: run.script?.name ?? null,
    where: run.where,
    state: run.state,
    needs_you: run.needsYou,
    step: Math.min(run.current + 1, run.steps.length),
    steps: run.steps.length,
  }
}

async function listBatches() {
  await refreshBatches()
  if (batchStore.error) throw new Error(batchStore.error)
  return {
    folder: batchStore.folder?.path ?? null,
    scripts: batchStore.scripts.map((s) => ({ name: s.name, description: s.description, lines: s.lines, path: s.path })),
    logs: batchStore.runs.slice(0, RECENT_LOGS).map((l) => ({ log: l.path, batch: l.script, where: l.place, when: l.stamp, summary: l.summary })),
    running: [...batchRuns.values()].filter((r) => r.state === 'running' || r.state === 'paused').map(runRecord),
  }
}

async function scriptByName(name: string) {
  if (!batchStore.loaded) await refreshBatches()
  const wanted = name.trim().toLowerCase()
  const same = (s: { name: string; rel: string }) => s.name.toLowerCase() === wanted || s.rel.toLowerCase() === wanted
  let found = batchStore.scripts.find(same)
  if (!found) {
    await refreshBatches()
    found = batchStore.scripts.find(same)
  }
  if (!found) throw new Error(`No saved batch "${name}" (list_batches lists them).`)
  return found
}

async function readBatch(args: Args) {
  const name = text(args, 'name')
  const log = text(args, 'log')
  if (!name && !log) throw new Error('Missing "name".')
  if (name) {
    const script = await scriptByName(name)
    return { name: script.name, path: script.path, text: await readBatchFile(script.path) }
  }
  const kept = keepEnd(await readBatchFile(log!))
  return { log, text: kept.text, truncated: kept.truncated }
}

async function saveAgentBatch(args: Args) {
  const name = requiredText(args, 'name')
  const commands = requiredText(args, 'commands')
  try {
    const saved = await saveBatch(name, text(args, 'description') ?? '', commands, boolean(args, 'overwrite', false))
    if (!saved) throw new Error('Missing "name".')
    return { name: saved.name, path: saved.path }
  } catch (failure) {
    if ((failure as { rudi?: unknown } | null)?.rudi === 'fs.exists')
      throw new Error('A batch with that name exists: pass overwrite: true to replace it.')
    throw failure
  }
}

// The terminal a batch goes to: the one named, a new one on the server named, the active local one, or a new one.
async function batchTerminal(args: Args): Promise<string> {
  const runner = await import('../batch/runner')
  const named = text(args, 'terminal')
  if (named) return terminalByKey(named).key
  const server = text(args, 'server')
  const manager = await loadTerminals()
  if (server) {
    const id = serverId(server)
    if ((await connect(id)) === undefined) throw new Error(`${server} is not connected.`)
    const key = await manager.openTerminal({ remote: id, cwd: findConnection(id)?.remotePath || undefined, focus: false })
    if (!(await runner.waitForPrompt(key))) throw new Error(`The terminal on ${server} shows no prompt.`)
    return key
  }
  const active = terminals.find((t) => t.key === activeTerminalKey.value && !t.options.remote && t.status === 'running')
  if (active) return active.key
  const key = await manager.openTerminal({ focus: false })
  if (!(await runner.waitForPrompt(key))) throw new Error('The new terminal shows no prompt.')
  return key
}

function stepRecord(run: BatchRun) {
  return run.steps.map((s, i) => ({ n: i + 1, command: s.text, state: s.state, exit_code: s.rudi, output: keepEnd(s.output, 4000).text, why: s.why }))
}

async function runBatch(args: Args) {
  const name = text(args, 'name')
  const given = text(args, 'commands')
  if (!name && !given) throw new Error('Missing "name" or "commands".')
  const seconds = Math.min(RUN_WAIT_MOST_S, Math.max(1, integer(args, 'timeout_seconds', RUN_WAIT_S)))
  const script = name ? await scriptByName(name) : null
  const source = script ? await readBatchFile(script.path) : given!
  const runner = await import('../batch/runner')
  const key = await batchTerminal(args)
  const busy = batchRuns.get(key)
  if (busy && (busy.state === 'running' || busy.state === 'paused')) throw new Error(`A batch is running in terminal ${key}; wait for it or stop it first.`)
  // A terminal just opened shows its prompt a moment later.
  if (!runner.promptReady(key) && !(await runner.waitForPrompt(key))) throw new Error(`Terminal ${key} shows no prompt.`)
  const steps = parseBatch(source, runner.rootPrompt(key))
  const started = Date.now()
  const failure = await runner.startBatchRun(key, steps, script ? { name: script.name, rel: script.rel, path: script.path } : null, source)
  if (failure) throw new Error(failure)
  const run = batchRuns.get(key)!
  while (run.state !== 'done' && run.state !== 'stopped' && !run.needsYou && Date.now() - started < seconds * 1000) await pause(POLL_MS)
  const ended = run.state === 'done' || run.state === 'stopped'
  for (let waited = 0; ended && !run.logPath && waited < LOG_WAIT_MS; waited += POLL_MS) await pause(POLL_MS)
  const state = run.state === 'done' ? 'done' : run.state === 'stopped' ? 'stopped' : run.needsYou ? 'needs_you' : 'still_running'
  const record = terminals.find((t) => t.key === key)
  const log = keepEnd(batchLogText(run))
  const answer = {
    terminal: key,
    state,
    needs_you: run.needsYou,
    stop_reason: run.stopReason,
    seconds: Math.round((Date.now() - started) / 100) / 10,
    steps: stepRecord(run),
    log: run.logPath,
    log_text: log.text,
    truncated: log.truncated,
  }
  await auditAgentAction({ session: args._session, client: args._client }, {
    kind: 'batch',
    terminal: record ? { key, title: record.name, remote: record.options.remote ?? null, folder: record.cwd ?? null } : undefined,
    place: run.where,
    input: script ? `${script.name}\n${source}` : source,
    state,
    seconds: answer.seconds,
  }, typeof document === 'undefined' ? '' : document.title)
  return answer
}

const nameProp = textProp('The saved batch (name as listed by list_batches; case does not matter).')

export const batchTools: WindowTool[] = [
  {
    name: 'list_batches',
    title: 'List the batches',
    description: 'The batch folder, its saved batches (name, description, lines, path), the 30 most recent run logs (log, batch, where, when, summary) and the batches running or paused now.',
    inputSchema: objectSchema({}),
    annotations: readOnly,
    run: listBatches,
  },
  {
    name: 'read_batch',
    title: 'Read a batch or a log',
    description: 'The text of a saved batch by its name, or of a run log by its path (from list_batches).',
    inputSchema: objectSchema({ name: nameProp, log: textProp('The path of a run log.') }),
    annotations: readOnly,
    run: readBatch,
  },
  {
    name: 'save_batch',
    title: 'Save a batch',
    description: 'Saves the command lines as a batch in the batch folder, one command (or block) a line as the batch dialog takes them; an existing name is replaced only with overwrite.',
    inputSchema: objectSchema(
      {
        name: textProp('The name (a "folder/name" puts it in a subfolder).'),
        description: textProp('What the batch does, one line.'),
        commands: textProp('The batch text.'),
        overwrite: booleanProp('Replace a batch of that name (default false).'),
      },
      ['name', 'commands'],
    ),
    annotations: changing,
    run: saveAgentBatch,
  },
  {
    name: 'run_batch',
    title: 'Run a batch and wait',
    description:
      'Runs a saved batch (`name`) or the given lines (`commands`) step by step in a terminal (the one given; with `server` a new one there; else the active local one or a new one) and waits until it is done, stopped or needs the user (needs_you); answers each step and the log.',
    inputSchema: objectSchema({
      name: nameProp,
      commands: textProp('The batch text, when no saved batch is named.'),
      terminal: textProp('The terminal (from list_terminals).'),
      server: textProp('A saved server (id or name, from list_connections): the batch runs in a new terminal there.'),
      timeout_seconds: integerProp(`How long to wait (default ${RUN_WAIT_S}, at most ${RUN_WAIT_MOST_S}).`),
    }),
    annotations: { readOnlyHint: false, destructiveHint: true, openWorldHint: true },
    run: runBatch,
  },
]
