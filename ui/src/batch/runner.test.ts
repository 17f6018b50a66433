import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

const { backendMock, askUserMock } = vi.hoisted(() => ({
  backendMock: { batchSaveLog: vi.fn(async (..._args: unknown[]) => '/batches/logs/x.log'), clipboardSetText: vi.fn(async () => undefined) },
  askUserMock: vi.fn(),
}))
// Patterns are tested directly here (the window's worker has no place in these tests), unless a
// test holds the answer back.
const { regexMock } = vi.hoisted(() => ({
  regexMock: vi.fn(async (source: string, flags: string, text: string): Promise<boolean | 'timeout'> => new RegExp(source, flags).test(text)),
}))
vi.mock('./match', async (original) => ({ ...(await original<typeof import('./match')>()), boundedRegexTest: regexMock }))
vi.mock('../terminal/manager', async () => (await import('./testing')).fakeManager)
vi.mock('../backend', () => ({ backend: backendMock }))
vi.mock('../dialogs/queue', () => ({ askUser: askUserMock }))
vi.mock('../dialogs/toasts', () => ({ showToast: () => undefined }))
vi.mock('../shell/attention', () => ({ requestWindowAttention: () => undefined }))
vi.mock('../ssh/store', () => ({ connect: async () => undefined, displayName: () => '', findConnection: () => undefined }))
vi.mock('../workbench/model', () => ({ workspace: { bottomTool: null } }))

import { parseBatch } from './parse'
import {
  closeBatchRun, formatDuration, merge, pauseBatchRun, resumeBatchRun, skipBatchStep, startBatchRun, stopBatchRun, stripPrompt,
} from './runner'
import { batchRuns, type BatchRun } from './state'
import { fake, resetFake, type Reply } from './testing'

describe('reading a step back from the screen', () => {
  it('joins an early snapshot with the text read at the end', () => {
    const cases: [string, boolean, string, boolean, string][] = [
      ['a\nb', false, 'a\nb\nc', false, 'a\nb\nc'],
      ['a\nb\nc', false, 'a\nb', false, 'a\nb\nc'],
      ['1\n2\n3', false, '3\n4', true, '1\n2\n3\n4'],
      ['old', false, 'new', true, 'old\nnew'],
      ['old', false, 'new', false, 'new'],
    ]
    for (const [a, ac, b, bc, want] of cases) expect(merge({ text: a, cut: ac }, { text: b, cut: bc }).text).toBe(want)
  })

  it('drops the prompt lines at the end of an output', () => {
    const shape = { head: 'roo', suffix: '# ', above: '' }
    expect(stripPrompt('out\nroot@vm:~# \n', shape)).toBe('out')
    expect(stripPrompt('out\n\n', { head: '', suffix: '$ ', above: '' })).toBe('out')
    expect(stripPrompt('line\nuser@h ~/x\n$', { head: '', suffix: '$ ', above: 'user@h' })).toBe('line')
  })

  it('formats durations', () => {
    expect(formatDuration(12400)).toBe('12,4 s')
    expect(formatDuration(125000)).toBe('2min05s')
  })
})

// ---------------------------------------------------------------------------------------------
// The runner against a stand-in terminal (./testing): typed commands, prompts and exit codes.

describe('a run in a terminal', () => {
  let asked: { message: string; answer: string }[]
  let answers: string[]

  beforeEach(() => {
    vi.useFakeTimers()
    asked = []
    answers = []
    backendMock.batchSaveLog.mockClear()
    askUserMock.mockImplementation(async (_title: string, message: string) => {
      const answer = answers.shift() ?? 'skip'
      asked.push({ message, answer })
      return answer
    })
  })
  afterEach(() => {
    closeBatchRun('t1')
    vi.useRealTimers()
  })

  async function start(text: string, shell: (command: string) => Reply = () => ({})) {
    const key = resetFake(shell)
    const failure = await startBatchRun(key, parseBatch(text), null, text)
    expect(failure).toBeUndefined()
    return batchRuns.get(key)!
  }
  const until = async (check: () => boolean, most = 60_000) => {
    for (let waited = 0; !check() && waited < most; waited += 50) await vi.advanceTimersByTimeAsync(50)
    expect(check()).toBe(true)
  }
  const ended = (run: BatchRun) => () => run.state === 'done' || run.state === 'stopped'
  const savedLog = () => String(backendMock.batchSaveLog.mock.calls.at(-1)?.[4] ?? '')

  it('a paused run ends, stopped and logged, when its terminal goes away', async () => {
    const cases: [string, () => void][] = [
      ['closed', () => fake.terminals.splice(0)],
      ['exited', () => (fake.terminals[0].status = 'exited')],
    ]
    for (const [how, away] of cases) {
      const run = await start('echo one\necho two', (c) => ({ output: c.slice(5), ms: 300 }))
      await until(() => run.steps[0].state === 'running')
      pauseBatchRun('t1')
      await until(() => run.steps[0].state === 'done')
      await vi.advanceTimersByTimeAsync(2000)
      expect(fake.typed, how).toEqual(['echo one'])
      away()
      await vi.advanceTimersByTimeAsync(200)
      expect(run.state, how).toBe('stopped')
      expect(run.stopReason).toBe('The shell ended (or the connection fell): the batch stopped.')
      expect(run.steps.map((s) => s.state)).toEqual(['done', 'notRun'])
      expect(savedLog()).toMatch(/\n\(The shell ended .*\)\n[\s\S]*\[2\/2\] \$ echo two\n\(not run\)/)
    }
  })

  it('a run stopped while a pattern is tested types nothing more', async () => {
    let answer!: (hit: boolean) => void
    regexMock.mockImplementationOnce(() => new Promise((resolve) => (answer = resolve)))
    const run = await start('echo one\n#uvo if output matches one\necho two')
    await until(() => regexMock.mock.calls.length > 0)
    stopBatchRun(run.key)
    answer(false)
    await until(ended(run))
    await vi.advanceTimersByTimeAsync(2000)
    expect(fake.typed).toEqual(['echo one'])
    expect(run.state).toBe('stopped')
    expect(run.steps[1].state).toBe('notRun')
  })

  it('repeats a step until its condition holds, and asks once the tries are over', async () => {
    // The third try sees "ready".
    let tries = 0
    const run = await start('#uvo until output contains ready every 1s tries 5\ncheck', () => ({ output: ++tries >= 3 ? 'ready' : 'not yet' }))
    await until(ended(run))
    expect(run.state).toBe('done')
    expect(fake.typed).toEqual(['check', 'check', 'check'])
    expect(run.steps[0]).toMatchObject({ state: 'done', attempts: 3, output: 'ready', why: null })
    expect(asked).toEqual([])

    // Never ready: after two tries the user is asked; "Keep waiting" gives two more, "Go on" ends the wait.
    const cases: [string[], number, string][] = [
      [['skip'], 2, 'done'],
      [['run', 'skip'], 4, 'done'],
      [['stop'], 2, 'stopped'],
    ]
    for (const [given, typed, state] of cases) {
      answers = [...given]
      asked = []
      const again = await start('#uvo while output contains busy every 500ms tries 2\ncheck\necho after', (c) => ({ output: c === 'check' ? 'busy' : 'after' }))
      await until(ended(again))
      expect(again.state, given.join()).toBe(state)
      expect(fake.typed.filter((t) => t === 'check')).toHaveLength(typed)
      expect(asked.map((a) => a.message.split('\n')[0].replace(/in \S+ s/, 'in T'))).toEqual(given.map((_, i) =>
        `The wait for “output contains busy” is over: ${(i + 1) * 2} tries in T, and the last one saw output: busy.`))
      if (state === 'done') {
        expect(again.steps[0].why).toBe(`went on without “output contains busy”, after ${typed} tries`)
        expect(fake.typed.at(-1)).toBe('echo after')
      } else expect(again.steps[1].state).toBe('notRun')
    }
  })

  it('a wait between tries is put off by a pause, ended by Next, and stopped by Stop', async () => {
    const run = await start('#uvo until output contains ready every 2s\ncheck\necho after', () => ({ output: 'no' }))
    await until(() => run.steps[0].state === 'waiting')
    pauseBatchRun('t1')
    await vi.advanceTimersByTimeAsync(5000)
    expect(fake.typed).toEqual(['check'])
    resumeBatchRun('t1')
    await until(() => fake.typed.length === 2)
    await until(() => run.steps[0].state === 'waiting')
    skipBatchStep('t1')
    await until(ended(run))
    expect(run.steps[0]).toMatchObject({ state: 'done', attempts: 2, why: 'went on without “output contains ready”, after 2 tries' })
    expect(fake.typed.at(-1)).toBe('echo after')

    const stopped = await start('#uvo until output contains ready every 2s\ncheck\necho after', () => ({ output: 'no' }))
    await until(() => stopped.steps[0].state === 'waiting')
    stopBatchRun('t1')
    expect(stopped.steps.map((s) => [s.state, s.why])).toEqual([
      ['skipped', 'the batch was stopped while it waited for the condition'], ['notRun', null]])
    await vi.advanceTimersByTimeAsync(5000)
    expect(fake.typed).toEqual(['check'])
  })

  it('a step that stops on failure stops the run on a non-zero code, and asks when the shell tells none', async () => {
    const cases: [number | null, string[], string, string | null][] = [
      [0, [], 'done', null],
      [2, [], 'stopped', 'the batch stopped: command 1 failed (code 2)'],
      [null, ['run'], 'done', null],
      [null, ['stop'], 'stopped', 'you stopped the batch at command 1'],
    ]
    for (const [code, given, state, reason] of cases) {
      answers = [...given]
      asked = []
      const run = await start('#uvo stop-on-fail\nmake\necho after', (c) => ({ code: c === 'make' ? code : 0 }))
      await until(ended(run))
      expect([run.state, run.stopReason], String(code)).toEqual([state, reason])
      expect(asked.map((a) => a.message.split('\n')[0])).toEqual(given.length
        ? ['Command 1 has "pare-se-falhar", but this shell does not tell the exit code. Look at the output in the terminal and decide.'] : [])
      expect(fake.typed).toEqual(state === 'done' ? ['make', 'echo after'] : ['make'])
    }
    // The sticky form stops at the first failing command of those after it.
    const run = await start('#uvo stop-on-error\ntrue\nfalse\necho after', (c) => ({ code: c === 'false' ? 1 : 0 }))
    await until(ended(run))
    expect(run.stopReason).toBe('the batch stopped: command 2 failed (code 1)')
  })

  it('a step that confirms asks first: run types it, skip passes it over, stop ends the run', async () => {
    const cases: [string, string[], string, string | null][] = [
      ['run', ['rm -rf build', 'echo after'], 'done', null],
      ['skip', ['echo after'], 'done', 'you chose to skip it'],
      ['stop', [], 'stopped', null],
    ]
    for (const [answer, typed, state, why] of cases) {
      answers = [answer]
      asked = []
      const run = await start('#uvo confirm "Delete the build?"\nrm -rf build\necho after')
      await until(ended(run))
      expect(asked[0].message.split('\n\n').slice(0, 2)).toEqual(['Delete the build?', '1 of 2: rm -rf build'])
      expect(fake.typed, answer).toEqual(typed)
      expect(run.state).toBe(state)
      if (state === 'done') expect(run.steps[0].why).toBe(why)
      else expect([run.stopReason, run.steps.map((s) => s.state)]).toEqual(['you stopped the batch at command 1', ['notRun', 'notRun']])
    }
    // Without a question of its own it asks the default one.
    answers = ['run']
    asked = []
    const run = await start('#uvo confirm\necho x')
    await until(ended(run))
    expect(asked[0].message.split('\n\n')[0]).toBe('Run the next command?')
  })
})
