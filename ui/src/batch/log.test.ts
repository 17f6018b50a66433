// @vitest-environment happy-dom
import { spawnSync } from 'node:child_process'
import { describe, expect, it } from 'vitest'
import { batchLogText, commandsFromLog, isBatchLog, logStamp, redactSecrets } from './log'
import { parseBatch } from './parse'
import { exitRudiHook } from './runner'
import type { BatchRun, RunStep } from './state'
import { scriptFileText } from './store'

function runOf(text: string, patch: Partial<RunStep>[], extra: Partial<BatchRun> = {}): BatchRun {
  const steps = parseBatch(text).map((s, i) => ({
    ...s, state: 'done', output: '', cut: false, fullScreen: false, ms: 0, rudi: null, why: null, attempts: 1,
    firstAt: 0, windowAt: 0, tryBase: 0, retryAt: 0, iters: [], ends: [], summary: [], ...patch[i],
  })) as RunStep[]
  return {
    key: 't1', steps, current: 0, state: 'done', needsYou: null, where: 'prod-web', startedAt: 0, endedAt: 12400,
    stopReason: null, listOpen: false, folded: false, script: null, logPath: null, source: text, ...extra,
  }
}

describe('the run log', () => {
  it('lists every step with its notes, and reads back as the same commands', () => {
    const run = runOf('echo one\nls /nope\nfor i in 1 2\ndo echo $i\ndone\nvim x', [
      { output: 'one', ms: 1200, rudi: 0, iters: [{ item: 'host', value: 'a, (b)', n: 2, total: 3, run: 1 }] },
      { state: 'notMet', why: 'the condition “ok” did not hold (rudi: 2)' },
      { output: '', rudi: 0, attempts: 3 },
      { state: 'done', fullScreen: true },
    ])
    const text = batchLogText(run)
    expect(text).toMatch(/^Commands in a batch in prod-web, .*: 4 commands, 12,4 s\.\n\n/)
    expect(text).toContain('[1/4] $ echo one   (host 2/3: a   b , 1,2 s, rudi 0)\none\n\n')
    expect(text).toContain('[2/4] $ ls /nope\n(skipped: the condition “ok” did not hold (rudi: 2))')
    expect(text).toContain('[3/4] $ for i in 1 2   (rudi 0, 3 tries)\n> do echo $i\n> done\n(no output)')
    expect(text).toContain('[4/4] $ vim x\n(full-screen program: used right in the terminal)\n')
    expect(text).not.toContain('vim x\n(full-screen program: used right in the terminal)\n(no output)')
    expect(text.endsWith('\n')).toBe(true)
    expect(isBatchLog('\uFEFF  ' + text)).toBe(true)
    expect(isBatchLog('echo one')).toBe(false)
    expect(commandsFromLog(text)).toBe('echo one\nls /nope\nfor i in 1 2\ndo echo $i\ndone\nvim x')
  })

  it('shows a running step with its output so far, and a stopped run with its reason', () => {
    const running = runOf('sleep 9\nls', [{ state: 'running' }, { state: 'pending' }], { state: 'running', endedAt: null })
    const text = batchLogText(running, 'partial', 5000)
    expect(text.split('\n')[1]).toBe('(the batch is still running)')
    expect(text).toContain('[1/2] $ sleep 9\npartial\n(still running)')
    expect(text).toContain('[2/2] $ ls\n(not run)')
    const stopped = runOf('a', [{ state: 'skipped', output: 'x' }], { state: 'stopped', stopReason: 'you stopped the batch at command 1' })
    expect(batchLogText(stopped).split('\n')[1]).toBe('(you stopped the batch at command 1)')
    expect(batchLogText(stopped)).toContain('x\n(the batch went on without waiting for this command to end)')
  })

  it('stamps in local time, zero-padded', () => {
    expect(logStamp(new Date(2026, 0, 5, 10, 31, 22).getTime())).toBe('2026-01-05_10-31-22')
  })
})

describe('the audit never keeps typed secrets', () => {
  const cases: [string, string][] = [
    ['mysql -u root -pS3cret db', 'mysql -u root -p•••••• db'],
    ['export API_TOKEN=abc123', 'export API_TOKEN=••••••'],
    ['curl -H "Authorization: Bearer eyJabc" x', 'curl -H "Authorization: Bearer ••••••" x'],
    ['git clone https://ana:hunter2@example.invalid/r.git', 'git clone https://ana:••••••@example.invalid/r.git'],
    ['deploy --password "p w" --user x', 'deploy --password •••••• --user x'],
    ['sshpass -p hunter2 ssh h', 'sshpass -p •••••• ssh h'],
    ['echo sk-abcdefghijklmnopqrstuv', 'echo ••••••'],
    ['ls -la /var/www', 'ls -la /var/www'],
  ]
  it.each(cases)('%s', (input, want) => expect(redactSecrets(input)).toBe(want))
})

describe('saving a batch', () => {
  it('writes one header, whatever headers the text had', () => {
    const once = scriptFileText('web', 'deploys\n\nthe site', '```sh\n# nome: old\n# Batch of commands of Uvo Rudi: x\n\nls  \ncd /x\n```\n')
    expect(once).toBe('# Batch of commands of Uvo Rudi: each command runs when the one before ends (Commands in a batch).\n# nome: web\n# descrição: deploys the site\n\nls\ncd /x\n')
    expect(scriptFileText('web', 'deploys the site', once)).toBe(once)
  })

  // Only a line whose header word comes right after the "#" is a header; any other leading
  // comment is the user's text and is kept.
  const leading: [string, boolean][] = [
    ['# nome: old', false],
    ['#name: old', false],
    ['#   Descrição: old', false],
    ['# descricao: old', false],
    ['# DESCRIPTION: old', false],
    ['# Lote de comandos do Uvo Rudi: x', false],
    ['# uvo rudi batch', false],
    ['# restart the name server', true],
    ['# check the description field', true],
    ['# built with Uvo Rudi', true],
    ['# names: web', true],
    ['# nomes: web', true],
    ['#nomeação', true],
    ['# deploy', true],
  ]
  it.each(leading)('%s is kept: %s', (line, kept) => {
    const body = kept ? `${line}\nls\n` : 'ls\n'
    expect(scriptFileText('web', '', `${line}\nls\n`)).toBe(`# Batch of commands of Uvo Rudi: each command runs when the one before ends (Commands in a batch).\n# nome: web\n\n${body}`)
  })
})

describe('the exit-code hook', () => {
  const shells = ['bash', 'zsh', 'dash']
  it.each(shells)('is a valid line in %s', (shell) => {
    const run = spawnSync(shell, ['-c', exitRudiHook], { encoding: 'utf8' })
    expect(run.stderr).toBe('')
    expect(run.status).toBe(0)
  })

  it('reports the last code in bash and zsh, once, first in their prompt hooks', () => {
    const bash = spawnSync('bash', ['-c', `PROMPT_COMMAND=mine;${exitRudiHook};${exitRudiHook}; echo "[$PROMPT_COMMAND]"; false; __uvo_rc; echo " $?"`], { encoding: 'utf8' })
    expect(bash.stdout).toBe('[__uvo_rc;mine]\n\x1b]133;D;1\x07 1\n')
    const zsh = spawnSync('zsh', ['-c', `precmd_functions=(mine);${exitRudiHook};${exitRudiHook}; print -r -- "[$precmd_functions]"; (exit 3); __uvo_rc`], { encoding: 'utf8' })
    expect(zsh.stdout).toBe('[__uvo_rc mine]\n\x1b]133;D;3\x07')
  })
})
