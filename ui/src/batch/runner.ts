// The batch runner: plays a parsed batch into an open terminal one step at a time, the way a
// person would. It types the command, watches the screen until the prompt is back, reads what
// the command showed and (when the shell reports it) its exit code, and decides about the next
// step. It never runs a command itself: "cd", variables and exports carry between steps.
import type { IMarker } from '@xterm/xterm'
import { watch } from 'vue'
import { askUser } from '../dialogs/queue'
import { showToast } from '../dialogs/toasts'
import { translate } from '../i18n'
import { settings } from '../settings'
import { connect, displayName, findConnection } from '../ssh/store'
import { copyToClipboard } from '../workbench/clipboard'
import { workspace } from '../workbench/model'
import {
  activeTerminalKey,
  cursorLine,
  exitState,
  focusTerminal,
  forgetIntegration,
  markCursor,
  onTerminalOutput,
  onTerminalResize,
  openTerminal,
  readBetweenMarks,
  terminals,
  terminalTitle,
  typeCommand,
} from '../terminal/manager'
import { backend } from '../backend'
import { requestWindowAttention } from '../shell/attention'
import { needsUser } from './attention'
import { batchLogText, formatDuration, saveRunLog } from './log'

export { formatDuration }
import {
  evaluateCondition,
  fillNames,
  outputLines,
  type BatchCondition,
  type BatchResult,
  type BatchStep,
  type BlockRef,
  type Evaluation,
} from './parse'
import { MATCH_LIMIT_MS } from './match'
import { batchRuns, type BatchRun, type RunStep, type ScriptRef } from './state'

export const TIMES = {
  settleStart: 400,
  quiet: 350,
  suffixQuiet: 1500,
  askingQuiet: 1200,
  genericQuiet: 3000,
  genericQuietShell: 1500,
  snapshot: 1000,
  watch: 150,
  settlePoll: 100,
  nextStep: 120,
}

interface PromptShape {
  head: string
  suffix: string
  above: string
}

interface Tally {
  loop: { item: string; list: string; values: string[] | null; save: string | null }
  total: number
  ran: Set<number>
  failed: Map<number, string>
}

interface Control {
  shape: PromptShape
  mark: IMarker | undefined
  stepStart: number
  lastOutput: number
  poll: ReturnType<typeof setInterval> | null
  snapshot: { text: string; cut: boolean } | null
  snapshotAt: number
  settling: boolean
  seqAtStart: number
  last: BatchResult | null
  kept: Map<string, BatchResult>
  decided: Map<number, { holds: boolean; seen: string }>
  retry: ReturnType<typeof setTimeout> | null
  retryPaused: (() => void) | null
  tallies: Map<number, Tally>
  nextId: number
  reteach: boolean
  unsubscribe: (() => void)[]
}

const controls = new Map<BatchRun, Control>()

// ---------------------------------------------------------------------------------------------
// Prompts and exit codes

function learnShape(line: string, above: string): PromptShape {
  const trimmed = line.replace(/\s+$/, '')
  const suffix = trimmed.slice(-1) + line.slice(trimmed.length)
  const visible = trimmed.replace(/\s/g, '')
  const head = trimmed.slice(0, Math.min(3, Math.max(0, trimmed.length - 1)))
  return { head, suffix, above: visible.length <= 2 ? (above.trim().split(/\s+/)[0] ?? '') : '' }
}

const isPromptEnd = (line: string) => /\S\s*$/.test(line)

export function rootPrompt(key: string): boolean {
  return /#\s*$/.test(cursorLine(key)?.before ?? '')
}

export function promptReady(key: string): boolean {
  const record = terminals.find((t) => t.key === key)
  const line = cursorLine(key)
  return record?.status === 'running' && !!line && !line.alternate && isPromptEnd(line.before)
}

export function canTeachExitCodes(key: string): boolean {
  const record = terminals.find((t) => t.key === key)
  if (!record || settings.batch_exit_codes === false) return false
  return !!record.options.remote || ['gitbash', 'wsl', 'shell'].includes(record.kind)
}

// One line for any POSIX shell: bash and zsh learn to report each exit code at their prompt;
// zsh's array syntax is behind eval, so dash, ash and other shells parse the line without error
// (they have no prompt hook, and say no codes). It begins with a space to stay out of history.
export const exitRudiHook =
  ` __uvo_rc() { __uvo_s=$?; printf '\\033]133;D;%s\\007' "$__uvo_s"; return $__uvo_s; };` +
  ` if [ -n "$BASH_VERSION" ]; then case ";$PROMPT_COMMAND;" in *";__uvo_rc;"*) ;; *) PROMPT_COMMAND="__uvo_rc\${PROMPT_COMMAND:+;$PROMPT_COMMAND}";; esac; fi;` +
  ` if [ -n "$ZSH_VERSION" ]; then eval 'precmd_functions=(__uvo_rc \${precmd_functions:#__uvo_rc})'; fi`

async function teachExitCodes(key: string, run: BatchRun, c: Control): Promise<void> {
  typeCommand(key, exitRudiHook)
  const started = Date.now()
  c.lastOutput = started
  while (Date.now() - started < 6000) {
    await sleep(100)
    if (batchRuns.get(key) !== run) return
    const line = cursorLine(key)?.before ?? ''
    if (Date.now() - started >= 300 && line.endsWith(c.shape.suffix) && Date.now() - c.lastOutput >= TIMES.quiet) break
  }
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))

// ---------------------------------------------------------------------------------------------
// Texts

function seenText(cond: BatchCondition, r: Evaluation): string {
  if (r.unchecked === 'timeout') return translate('term.batch.matchTimeout', { s: MATCH_LIMIT_MS / 1000 })
  if (r.unchecked) return translate('term.batch.matchUnavailable')
  const seen = r.seen
  const label = cond.field === 'rudi'
    ? (cond.name ? cond.name + ' ' : '') + translate('term.batch.rudiWord')
    : cond.name || translate('term.batch.outputWord')
  return `${label}: ${seen || '—'}`
}

const firstLine = (text: string) => text.split('\n')[0]

function placeOf(key: string): string {
  const record = terminals.find((t) => t.key === key)
  if (!record) return ''
  if (record.options.remote) {
    const c = findConnection(record.options.remote)
    return c ? c.name || c.host : record.options.remote
  }
  return terminalTitle(record)
}

function lookingAt(key: string): boolean {
  return typeof document !== 'undefined' && document.hasFocus() && workspace.bottomTool === 'terminal' &&
    activeTerminalKey.value === key
}

// ---------------------------------------------------------------------------------------------
// Starting and the controls

function runStepOf(step: BatchStep): RunStep {
  return {
    ...step, state: 'pending', output: '', cut: false, fullScreen: false, ms: 0, rudi: null, why: null,
    attempts: 0, firstAt: 0, windowAt: 0, tryBase: 0, retryAt: 0, iters: [], ends: [], summary: [],
  }
}

const current = (run: BatchRun) => batchRuns.get(run.key) === run
// A condition's pattern is tested off the window's thread: the run may be stopped meanwhile.
const stoppedMeanwhile = (run: BatchRun) => !current(run) || run.state === 'stopped'

export async function startBatchRun(key: string, steps: BatchStep[], script: ScriptRef | null, source: string): Promise<string | undefined> {
  const record = terminals.find((t) => t.key === key)
  if (!record || record.status !== 'running') return translate('term.batch.notRunning')
  const line = cursorLine(key)
  if (!line || line.alternate || !isPromptEnd(line.before)) return translate('term.batch.noPrompt')
  if (!steps.length) return translate('term.batch.empty')
  stopBatchRun(key, false)
  batchRuns.set(key, {
    key, steps: steps.map(runStepOf), current: 0, state: 'running', needsYou: null, where: placeOf(key),
    startedAt: Date.now(), endedAt: null, stopReason: null, listOpen: false, folded: false, script, logPath: null, source,
  })
  const run = batchRuns.get(key)!
  const c: Control = {
    shape: learnShape(line.before, line.above), mark: undefined, stepStart: 0, lastOutput: Date.now(), poll: null,
    snapshot: null, snapshotAt: 0, settling: true, seqAtStart: 0, last: null, kept: new Map(), decided: new Map(),
    retry: null, retryPaused: null, tallies: new Map(), nextId: 1000000, reteach: false, unsubscribe: [],
  }
  controls.set(run, c)
  c.unsubscribe.push(await onTerminalOutput(key, () => (c.lastOutput = Date.now())))
  c.unsubscribe.push(onTerminalResize(key, () => takeSnapshot(run, c)))
  // A terminal closed or ended while no step watches it (paused, asking, between tries) ends the
  // run here; otherwise a paused run would wait for a terminal that never comes back.
  c.unsubscribe.push(watch(() => terminals.find((t) => t.key === key)?.status, (status) => {
    if (status !== 'running' && current(run) && (run.state === 'running' || run.state === 'paused')) {
      stopWith(run, translate('term.batch.shellEnded'))
    }
  }))
  void settle(run, c)
  return undefined
}

async function settle(run: BatchRun, c: Control): Promise<void> {
  const started = Date.now()
  for (;;) {
    await sleep(TIMES.settlePoll)
    if (!current(run) || run.state === 'stopped' || run.state === 'done') return
    if (run.state === 'paused') continue
    const waited = Date.now() - started
    if (waited >= TIMES.settleStart && (Date.now() - c.lastOutput >= TIMES.quiet || waited >= 3000)) break
  }
  c.settling = false
  const line = cursorLine(run.key)
  if (line && !line.alternate && isPromptEnd(line.before)) c.shape = learnShape(line.before, line.above)
  if (canTeachExitCodes(run.key) && !exitState(run.key).integrated) await teachExitCodes(run.key, run, c)
  if (!current(run) || run.state !== 'running') return
  void runStep(run, 0)
}

function release(run: BatchRun): void {
  const c = controls.get(run)
  if (!c) return
  if (c.poll) clearInterval(c.poll)
  if (c.retry) clearTimeout(c.retry)
  c.unsubscribe.forEach((u) => u())
  c.mark?.dispose()
  controls.delete(run)
}

export function stopBatchRun(key: string, keep = true, reason: string | null = null): void {
  const run = batchRuns.get(key)
  if (!run) return
  const c = controls.get(run)
  if (run.state === 'running' || run.state === 'paused') {
    for (const step of run.steps) {
      if (step.state === 'waiting') {
        step.state = 'skipped'
        step.why = translate('term.batch.whyStoppedWaiting')
      } else if (step.state === 'running' && c) {
        readOutput(run, c, step)
        step.state = 'skipped'
      } else if (step.state === 'pending') step.state = 'notRun'
    }
    run.state = 'stopped'
    run.endedAt = Date.now()
    run.stopReason = reason
    run.needsYou = null
    release(run)
    if (!run.steps.every((s) => s.state === 'notRun')) void saveRunLog(run)
  } else release(run)
  if (!keep) batchRuns.delete(key)
}

export function closeBatchRun(key: string): void {
  stopBatchRun(key, false)
}

export function pauseBatchRun(key: string): void {
  const run = batchRuns.get(key)
  if (run?.state === 'running') run.state = 'paused'
}

export function resumeBatchRun(key: string): void {
  const run = batchRuns.get(key)
  const c = run && controls.get(run)
  if (!run || !c || run.state !== 'paused') return
  run.state = 'running'
  if (c.settling) return
  if (c.retryPaused) {
    const again = c.retryPaused
    c.retryPaused = null
    again()
  } else if (run.steps[run.current]?.state !== 'running') nextPendingStep(run)
}

export function skipBatchStep(key: string): void {
  const run = batchRuns.get(key)
  const c = run && controls.get(run)
  if (!run || !c) return
  const step = run.steps[run.current]
  if (step?.state === 'running') finishStep(run, c, step, 'skipped')
  else if (step?.state === 'waiting') {
    if (c.retry) clearTimeout(c.retry)
    c.retry = null
    c.retryPaused = null
    step.state = 'done'
    step.ms = Date.now() - step.firstAt
    step.why = translate('term.batch.whyGaveUp', { n: step.attempts, cond: step.repeat?.cond.text ?? '' })
    followUp(run, c, step)
  }
}

function stopWith(run: BatchRun, reason: string): void {
  stopBatchRun(run.key, true, reason)
}

// ---------------------------------------------------------------------------------------------
// Questions

export async function askBatchDecision(
  run: BatchRun, step: RunStep, question: string, labels: { run?: string; skip?: string } = {},
): Promise<'run' | 'skip' | 'stop'> {
  const c = controls.get(run)
  run.needsYou = 'decide'
  const n = run.steps.indexOf(step) + 1
  if (!lookingAt(run.key)) {
    showToast(translate('term.batch.needsYouToast', { n, command: firstLine(step.text), where: run.where }), 'question',
      { timeout: 15000, key: 'batch-needs-' + run.key })
    requestWindowAttention('critical')
  }
  const keptLines = [...(c?.kept ?? new Map()).entries()].map(([name, r]) => {
    const text = outputLines(r.output).slice(0, 3).join(' / ').slice(0, 120) || '—'
    return `${name}: ${text}${r.code !== null ? ` (${translate('term.batch.rudiWord')} ${r.code})` : ''}`
  })
  const last = (c?.last?.output ?? '').trim().split('\n').slice(-6).join('\n')
  const message = [
    question,
    `${translate('term.batch.of', { n, total: run.steps.length })}: ${firstLine(step.text)}`,
    ...(keptLines.length ? [translate('term.batch.keptResults') + '\n' + keptLines.join('\n')] : []),
    ...(last ? [translate('term.batch.lastOutput') + '\n' + last] : []),
  ].join('\n\n')
  const answer = await askUser(translate('term.batch.decideTitle', { where: run.where }), message, [
    { id: 'run', label: labels.run ?? translate('term.batch.decideRun'), primary: true },
    { id: 'skip', label: labels.skip ?? translate('term.batch.decideSkip') },
    { id: 'stop', label: translate('term.batch.decideStop'), danger: true },
  ], 'skip')
  if (run.needsYou === 'decide') run.needsYou = null
  return answer === 'run' || answer === 'stop' ? answer : 'skip'
}

function needsYouNotice(run: BatchRun, need: BatchRun['needsYou']): void {
  if (run.needsYou === need) return
  run.needsYou = need
  if (need && !lookingAt(run.key)) {
    const step = run.steps[run.current]
    showToast(translate('term.batch.needsYouToast', { n: run.current + 1, command: firstLine(step?.text ?? ''), where: run.where }),
      'question', { timeout: 15000, key: 'batch-needs-' + run.key })
    requestWindowAttention('critical')
  }
}

// ---------------------------------------------------------------------------------------------
// Running a step

function stoppedByYou(run: BatchRun, step: RunStep): void {
  stopWith(run, translate('term.batch.stoppedByYou', { n: run.steps.indexOf(step) + 1 }))
}

function notMet(run: BatchRun, step: RunStep, why: string): void {
  step.state = 'notMet'
  step.why = why
  const c = controls.get(run)
  if (c) loopTally(run, c, step)
  nextPendingStep(run)
}

async function decideBlocks(run: BatchRun, c: Control, step: RunStep, blocks: BlockRef[]): Promise<'run' | 'no' | 'stopped'> {
  for (const block of blocks) {
    let decision = c.decided.get(block.id)
    if (!decision) {
      if (!block.cond) decision = { holds: false, seen: '' }
      else {
        const r = await evaluateCondition(block.cond, c.last, c.kept)
        if (stoppedMeanwhile(run)) return 'stopped'
        let holds: boolean
        if (r.holds === 'undecided') {
          const answer = await askBatchDecision(run, step, translate('term.batch.unknownRudi', { cond: block.cond.text }))
          if (!current(run)) return 'stopped'
          if (answer === 'stop') {
            stoppedByYou(run, step)
            return 'stopped'
          }
          holds = answer === 'run'
        } else holds = r.holds
        const seen = r.missing ? translate('term.batch.notRunWord', { name: block.cond.name }) : seenText(block.cond, r)
        decision = { holds, seen }
      }
      c.decided.set(block.id, decision)
    }
    if (decision.holds !== (block.branch === 'then')) {
      const cond = block.cond?.text ?? ''
      notMet(run, step, translate(block.branch === 'then' ? 'term.batch.whyBlock' : 'term.batch.whyBlockElse', { cond, seen: decision.seen }))
      return 'no'
    }
  }
  return 'run'
}

async function runStep(run: BatchRun, i: number): Promise<void> {
  const c = controls.get(run)
  const step = run.steps[i]
  if (!c || !step || !current(run) || run.state !== 'running') return
  run.current = i
  // Expanded loops leave their copies, so a step still naming a loop is one not expanded yet.
  if (step.loops.length) {
    const loop = step.loops[0]
    const outer = step.blocks.filter((b) => b.depth < loop.depth)
    const verdict = await decideBlocks(run, c, step, outer)
    if (verdict !== 'run') return
    if (expandLoop(run, c, i)) return runStep(run, i)
    return nextPendingStep(run)
  }
  for (const it of step.iters) c.kept.set(it.item.toLowerCase(), { output: it.value, code: 0 })
  for (const cond of step.stopIf) {
    const r = await evaluateCondition(cond, c.last, c.kept)
    if (stoppedMeanwhile(run)) return
    let holds = r.holds === true
    if (r.holds === 'undecided') {
      holds = (await askBatchDecision(run, step, translate('term.batch.unknownRudi', { cond: cond.text }))) === 'stop'
      if (!current(run)) return
    }
    if (holds) return stopWith(run, translate('term.batch.stoppedBy', { cond: cond.text, seen: seenText(cond, r) }))
  }
  const verdict = await decideBlocks(run, c, step, step.blocks)
  if (verdict !== 'run') return
  for (const cond of step.when) {
    const r = await evaluateCondition(cond, c.last, c.kept)
    if (stoppedMeanwhile(run)) return
    if (r.holds === 'undecided') {
      const answer = await askBatchDecision(run, step, translate('term.batch.unknownRudi', { cond: cond.text }))
      if (!current(run)) return
      if (answer === 'stop') return stoppedByYou(run, step)
      if (answer === 'skip') return notMet(run, step, translate('term.batch.whySkippedByYou'))
    } else if (!r.holds) {
      return notMet(run, step, r.missing
        ? translate('term.batch.whyMissing', { name: cond.name })
        : translate('term.batch.whyNotMet', { cond: cond.text, seen: seenText(cond, r) }))
    }
  }
  if (step.confirm !== null) {
    const answer = await askBatchDecision(run, step, step.confirm || translate('term.batch.confirmDefault'))
    if (!current(run)) return
    if (answer === 'stop') return stoppedByYou(run, step)
    if (answer === 'skip') return notMet(run, step, translate('term.batch.whySkippedByYou'))
  }
  if (!current(run)) return
  if (run.state === 'running') executeStep(run, c, step)
  else if ((run.state as BatchRun['state']) === 'paused') c.retryPaused = () => executeStep(run, c, step)
}

function executeStep(run: BatchRun, c: Control, step: RunStep): void {
  step.state = 'running'
  run.current = run.steps.indexOf(step)
  run.needsYou = null
  const now = Date.now()
  if (step.attempts === 0) {
    step.firstAt = now
    step.windowAt = now
  }
  step.attempts++
  c.mark?.dispose()
  c.mark = markCursor(run.key)
  c.stepStart = now
  c.lastOutput = now
  c.snapshot = null
  c.snapshotAt = now
  c.seqAtStart = exitState(run.key).seq
  // Kept results go into the typed command quoted, so what a command printed is never run.
  step.text = fillNames(step.text, c.kept, true)
  step.lines = step.text.split('\n').length
  typeCommand(run.key, step.text)
  if (needsUser(step.attention)) focusTerminal(run.key)
  if (c.poll) clearInterval(c.poll)
  c.poll = setInterval(() => watchStep(run, c, step), TIMES.watch)
}

const QUESTION = /(\[[yYsSnN]\/[yYsSnN]\]|\((yes\/no|y\/n|s\/n)[^)]*\)\??|[?:])\s*$/i

function watchStep(run: BatchRun, c: Control, step: RunStep): void {
  if (!current(run) || step.state !== 'running') {
    if (c.poll) clearInterval(c.poll)
    return
  }
  const record = terminals.find((t) => t.key === run.key)
  if (!record || record.status !== 'running') return stopWith(run, translate('term.batch.shellEnded'))
  const now = Date.now()
  if (c.lastOutput > c.snapshotAt && now - c.snapshotAt >= TIMES.snapshot) takeSnapshot(run, c)
  const line = cursorLine(run.key)
  if (!line) return
  if (line.alternate) {
    step.fullScreen = true
    needsYouNotice(run, 'screen')
    return
  }
  if (run.needsYou === 'screen') run.needsYou = null
  const quiet = now - c.lastOutput
  const markLost = !c.mark || c.mark.isDisposed || c.mark.line < 0
  if (markLost || line.abs > c.mark!.line) {
    const text = line.before
    const otherShell = step.attention.includes('shell') || /^\s*(exit|logout)\b/.test(step.text)
    const question = QUESTION.test(text)
    const ended =
      (c.shape.head !== '' && text.startsWith(c.shape.head) && text.endsWith(c.shape.suffix) && quiet >= TIMES.quiet) ||
      (text.endsWith(c.shape.suffix) && quiet >= TIMES.suffixQuiet) ||
      (/[$#>%]\s*$/.test(text) && !question && quiet >= (otherShell ? TIMES.genericQuietShell : TIMES.genericQuiet))
    if (ended) return finishStep(run, c, step, 'done')
    if (question && quiet >= TIMES.askingQuiet) needsYouNotice(run, 'answer')
  }
  if (step.attention.includes('follow') && quiet >= TIMES.askingQuiet) needsYouNotice(run, 'follow')
  if (quiet < TIMES.askingQuiet && run.needsYou && run.needsYou !== 'decide') run.needsYou = null
}

function takeSnapshot(run: BatchRun, c: Control): void {
  const step = run.steps[run.current]
  if (!step || step.state !== 'running') return
  const read = readBetweenMarks(run.key, c.mark, undefined, step.lines, firstLine(step.text))
  c.snapshot = c.snapshot ? merge(c.snapshot, read) : read
  c.snapshotAt = Date.now()
}

export function merge(earlier: { text: string; cut: boolean }, later: { text: string; cut: boolean }): { text: string; cut: boolean } {
  const a = earlier.text
  const b = later.text
  if (b.startsWith(a)) return later.cut ? earlier : later
  if (a.startsWith(b)) return earlier
  for (let i = 0; i < a.length; i++) {
    const tail = a.slice(i)
    if (/\S/.test(tail) && b.startsWith(tail)) return { text: a.slice(0, i) + b, cut: earlier.cut }
  }
  return later.cut ? { text: a + '\n' + b, cut: earlier.cut } : later
}

export function stripPrompt(output: string, shape: PromptShape): string {
  const lines = output.split('\n')
  while (lines.length) {
    const l = lines[lines.length - 1]
    const t = l.replace(/\s+$/, '')
    if (t === '' || (shape.head === '' && t === shape.suffix.trim()) ||
        (shape.head !== '' && l.startsWith(shape.head) && (l.endsWith(shape.suffix) || t.endsWith(shape.suffix.trim()))) ||
        (shape.above !== '' && l.startsWith(shape.above))) lines.pop()
    else break
  }
  return lines.join('\n')
}

function readOutput(run: BatchRun, c: Control, step: RunStep): void {
  const end = markCursor(run.key)
  let read = readBetweenMarks(run.key, c.mark, end, step.lines, firstLine(step.text))
  end?.dispose()
  if (c.snapshot) read = merge(c.snapshot, read)
  step.output = stripPrompt(read.text, c.shape)
  step.cut = read.cut
}

function finishStep(run: BatchRun, c: Control, step: RunStep, state: 'done' | 'skipped'): void {
  if (c.poll) clearInterval(c.poll)
  c.poll = null
  readOutput(run, c, step)
  step.ms = Date.now() - c.stepStart
  step.state = state
  const exit = exitState(run.key)
  step.rudi = exit.seq > c.seqAtStart ? exit.rudi : null
  const line = cursorLine(run.key)
  if (line && !line.alternate && isPromptEnd(line.before)) {
    const matches = line.before.startsWith(c.shape.head) && line.before.endsWith(c.shape.suffix)
    if (!matches) c.shape = learnShape(line.before, line.above)
    if (step.rudi === null && /[$#%]\s*$/.test(line.before) && canTeachExitCodes(run.key)) {
      forgetIntegration(run.key)
      c.reteach = true
    }
  }
  c.mark?.dispose()
  c.mark = undefined
  run.needsYou = null
  const result = { output: step.output, code: step.rudi }
  c.last = result
  if (step.save) c.kept.set(step.save.toLowerCase(), result)
  if (state === 'done' && step.repeat) void checkRepeat(run, c, step)
  else followUp(run, c, step)
}

async function checkRepeat(run: BatchRun, c: Control, step: RunStep): Promise<void> {
  const rule = step.repeat!
  const r = await evaluateCondition(rule.cond, c.last, c.kept)
  if (stoppedMeanwhile(run)) return
  const satisfied = r.holds === 'undecided' ? null : rule.until ? r.holds : !r.holds
  const now = Date.now()
  if (satisfied) {
    step.ms = now - step.firstAt
    return followUp(run, c, step)
  }
  const inWindow = rule.timeout === null || now - step.windowAt + rule.every <= rule.timeout
  const inTries = rule.tries === null || step.attempts - step.tryBase < rule.tries
  step.state = 'waiting'
  const retry = () => {
    c.retry = null
    if (!current(run) || run.state === 'stopped' || run.state === 'done') return
    if (run.state === 'paused') {
      c.retryPaused = () => executeStep(run, c, step)
      return
    }
    executeStep(run, c, step)
  }
  if (satisfied === false && inWindow && inTries) {
    step.retryAt = now + rule.every
    c.retry = setTimeout(retry, rule.every)
    return
  }
  const question = satisfied === null
    ? translate('term.batch.unknownRudi', { cond: rule.cond.text })
    : translate('term.batch.repeatGaveOut', { cond: rule.cond.text, n: step.attempts, time: formatDuration(now - step.firstAt), seen: seenText(rule.cond, r) })
  const answer = await askBatchDecision(run, step, question, { run: translate('term.batch.keepWaiting'), skip: translate('term.batch.goOn') })
  if (!current(run) || step.state !== 'waiting') return
  if (answer === 'stop') return stoppedByYou(run, step)
  if (answer === 'run') {
    step.windowAt = Date.now()
    step.tryBase = step.attempts
    return retry()
  }
  step.state = 'done'
  step.ms = Date.now() - step.firstAt
  step.why = translate('term.batch.whyGaveUp', { cond: rule.cond.text, n: step.attempts })
  followUp(run, c, step)
}

async function followUp(run: BatchRun, c: Control, step: RunStep): Promise<void> {
  loopTally(run, c, step)
  if (step.stopOnFail && step.state === 'done') {
    const n = run.steps.indexOf(step) + 1
    if (step.rudi !== null && step.rudi !== 0) return stopWith(run, translate('term.batch.stoppedFailed', { n, code: step.rudi }))
    if (step.rudi === null) {
      const answer = await askBatchDecision(run, step, translate('term.batch.unknownFail', { n }))
      if (!current(run)) return
      if (answer === 'stop') return stoppedByYou(run, step)
    }
  }
  nextPendingStep(run)
}

function nextPendingStep(run: BatchRun): void {
  if (!current(run) || run.state !== 'running') return
  const next = run.steps.findIndex((s) => s.state === 'pending')
  if (next < 0) return endRun(run)
  setTimeout(async () => {
    const c = controls.get(run)
    if (!c || !current(run) || run.state !== 'running') return
    if (c.reteach) {
      c.reteach = false
      await teachExitCodes(run.key, run, c)
    }
    void runStep(run, next)
  }, TIMES.nextStep)
}

function endRun(run: BatchRun): void {
  run.state = 'done'
  run.endedAt = Date.now()
  run.needsYou = null
  release(run)
  void saveRunLog(run)
  if (!lookingAt(run.key)) {
    showToast(translate('term.batch.doneToast', { where: run.where, n: run.steps.length }), 'info', {
      timeout: 0, key: 'batch-done-' + run.key, actions: [{ label: translate('term.batch.copyLog'), run: () => void copyRunLog(run.key) }],
    })
    requestWindowAttention('informational')
  }
}

/** Copies the log of a terminal's run; a step still running gives what it showed from its start mark. */
export async function copyRunLog(key: string): Promise<void> {
  const run = batchRuns.get(key)
  if (!run) return
  let live = ''
  const step = run.steps[run.current]
  const c = controls.get(run)
  if (step?.state === 'running') {
    const end = markCursor(key)
    const read = readBetweenMarks(key, c?.mark, end, step.lines, firstLine(step.text))
    end?.dispose()
    live = (c?.snapshot ? merge(c.snapshot, read) : read).text
  }
  await copyToClipboard(batchLogText(run, live))
}

// ---------------------------------------------------------------------------------------------
// Loops

/** Replaces the loop's body by its copies, one set per item; false when there were no items. */
function expandLoop(run: BatchRun, c: Control, i: number): boolean {
  const first = run.steps[i]
  const loop = first.loops[0]
  let end = i
  while (end + 1 < run.steps.length && run.steps[end + 1].loops.some((l) => l.id === loop.id)) end++
  const body = run.steps.slice(i, end + 1)
  const result = loop.values ? null : c.kept.get(loop.list.toLowerCase())
  const items = loop.values ?? (result ? outputLines(result.output) : [])
  const tallyId = c.nextId++
  c.tallies.set(tallyId, { loop, total: items.length, ran: new Set(), failed: new Map() })
  const earlierEnds = body[body.length - 1].ends
  if (!items.length) {
    const why = loop.values || result ? translate('term.batch.whyEmptyList', { list: loop.list }) : translate('term.batch.whyMissing', { name: loop.list })
    for (const s of body) {
      s.state = 'notMet'
      s.why = why
      s.loops = s.loops.filter((l) => l.id !== loop.id)
    }
    body[body.length - 1].ends = [tallyId, ...earlierEnds]
    loopTally(run, c, body[body.length - 1])
    return false
  }
  const copies: RunStep[] = []
  items.forEach((value, n) => {
    const fresh = new Map<number, number>()
    const renumber = (id: number) => {
      if (!fresh.has(id)) fresh.set(id, c.nextId++)
      return fresh.get(id)!
    }
    const names = new Map([[loop.item.toLowerCase(), { output: value, code: 0 }]])
    for (const s of body) {
      copies.push({
        ...s,
        text: fillNames(s.text, names, true),
        blocks: s.blocks.map((b) => (b.depth > loop.depth ? { ...b, id: renumber(b.id) } : b)),
        loops: s.loops.filter((l) => l.id !== loop.id).map((l) => ({ ...l, id: renumber(l.id) })),
        iters: [...s.iters, { item: loop.item, value, n: n + 1, total: items.length, run: tallyId }],
        ends: [],
        summary: [],
      })
    }
  })
  copies[copies.length - 1].ends = [tallyId, ...earlierEnds]
  run.steps.splice(i, body.length, ...copies)
  return true
}

function loopTally(run: BatchRun, c: Control, step: RunStep): void {
  const ran = step.state === 'done' || step.state === 'skipped'
  for (const it of step.iters) {
    const t = c.tallies.get(it.run)
    if (!t) continue
    if (ran) t.ran.add(it.n)
    if (step.rudi !== null && step.rudi !== 0) t.failed.set(it.n, it.value)
  }
  for (const id of step.ends) {
    const t = c.tallies.get(id)
    if (!t) continue
    c.tallies.delete(id)
    const parts = [t.loop.values
      ? translate('term.batch.loopSummary', { item: t.loop.item, total: t.total, ran: t.ran.size })
      : translate('term.batch.loopSummaryIn', { item: t.loop.item, list: t.loop.list, total: t.total, ran: t.ran.size })]
    if (t.failed.size) {
      const values = [...t.failed.values()]
      parts.push(translate('term.batch.loopFailed', { n: t.failed.size, items: values.slice(0, 10).join(', ') + (values.length > 10 ? ', …' : '') }))
    }
    if (t.loop.save) {
      c.kept.set(t.loop.save.toLowerCase(), { output: String(t.ran.size), code: t.failed.size ? 1 : 0 })
      parts.push(translate('term.batch.loopSaved', { name: t.loop.save, n: t.ran.size }))
    }
    step.summary.push(parts.join('; '))
  }
}

// ---------------------------------------------------------------------------------------------
// Several servers

export async function waitForPrompt(key: string): Promise<boolean> {
  const started = Date.now()
  let lastOutput = Date.now()
  const off = await onTerminalOutput(key, () => (lastOutput = Date.now()))
  try {
    while (Date.now() - started < 60000) {
      await sleep(200)
      const record = terminals.find((t) => t.key === key)
      if (!record || record.status === 'failed' || record.status === 'exited') return false
      if (promptReady(key) && Date.now() - lastOutput > 800) return true
    }
    return false
  } finally {
    off()
  }
}

export async function runOnServers(ids: string[], steps: BatchStep[], script: ScriptRef | null, source: string): Promise<void> {
  for (let i = 0; i < ids.length; i++) {
    const id = ids[i]
    const entry = findConnection(id)
    const name = entry ? displayName(entry) : id
    if ((await connect(id)) === undefined) {
      showToast(translate('term.batch.serverSkipped', { name }), 'warning', { timeout: 10000 })
      continue
    }
    const key = await openTerminal({ remote: id, cwd: entry?.remotePath || undefined })
    if (!(await waitForPrompt(key))) {
      showToast(translate('term.batch.serverNoPrompt', { name }), 'warning', { timeout: 10000 })
      continue
    }
    const error = await startBatchRun(key, steps, script, source)
    if (error) {
      showToast(`${name}: ${error}`, 'error', { timeout: 10000 })
      continue
    }
    const run = batchRuns.get(key)!
    while (run.state !== 'done' && run.state !== 'stopped') await sleep(300)
    if (run.state === 'stopped' && i + 1 < ids.length) {
      showToast(translate('term.batch.serversStopped', { name, left: ids.length - i - 1 }), 'warning', { timeout: 10000 })
      return
    }
  }
}
