import { spawnSync } from 'node:child_process'
import { describe, expect, it } from 'vitest'
import {
  attentionOf,
  evaluateCondition,
  fillNames,
  listValues,
  parseBatch,
  parseCondition,
  type BatchResult,
} from './parse'
import type { RegexTest } from './match'

// bash itself judges every step the parser closes: a closed step must be a whole command.
function bashAccepts(text: string): boolean {
  return spawnSync('bash', ['-n', '-c', text], { encoding: 'utf8' }).status === 0
}

const kept = (entries: Record<string, BatchResult>) => new Map(Object.entries(entries).map(([k, v]) => [k.toLowerCase(), v]))

describe('cutting a batch into steps', () => {
  const cases: [string, string, string[]][] = [
    ['comments, blanks and fences', '# a\n\n```sh\n  # b\n~~~\n', []],
    ['pasted prompt', '$ ls -la', ['ls -la']],
    ['for loop over three lines', 'for i in 1 2 3\ndo echo $i\ndone\necho after', ['for i in 1 2 3\ndo echo $i\ndone', 'echo after']],
    ['here-document', "cat <<'EOF' > /tmp/x\nline $y\nEOF\nls", ["cat <<'EOF' > /tmp/x\nline $y\nEOF", 'ls']],
    ['indented here-document end', 'cat <<-END\n\tx\n\tEND\nls', ['cat <<-END\n\tx\n\tEND', 'ls']],
    ['&& at the end', 'make &&\n  make install\nls', ['make &&\n  make install', 'ls']],
    ['pipe and backslash', 'ls |\n wc -l\necho a \\\n b', ['ls |\n wc -l', 'echo a \\\n b']],
    ['apostrophe inside double quotes', 'echo "it\'s"\nls', ['echo "it\'s"', 'ls']],
    ['number sign in quotes and in a word', 'echo "#x" a#b\nls', ['echo "#x" a#b', 'ls']],
    ['if block with else', 'if [ -f x ]; then\n  echo y\nelse\n  echo n\nfi\nls', ['if [ -f x ]; then\n  echo y\nelse\n  echo n\nfi', 'ls']],
    ['function', 'f() {\n  echo in\n}\nf', ['f() {\n  echo in\n}', 'f']],
    ['case', 'case $x in\n a) echo a;;\nesac', ['case $x in\n a) echo a;;\nesac']],
    ['subshell', '(\n cd /tmp\n ls\n)\npwd', ['(\n cd /tmp\n ls\n)', 'pwd']],
    ['here-string is no here-document', 'cat <<< "x"\nls', ['cat <<< "x"', 'ls']],
    ['trailing white space trimmed', 'ls   \n', ['ls']],
    ['CR LF lines', 'a\r\nb\r\n', ['a', 'b']],
  ]
  it.each(cases)('%s', (_name, text, want) => {
    const steps = parseBatch(text)
    expect(steps.map((s) => s.text)).toEqual(want)
    for (const s of steps) {
      expect(s.lines).toBe(s.text.split('\n').length)
      expect(bashAccepts(s.text), s.text).toBe(true)
    }
  })

  it('runs an unbalanced quote to the end of the text', () => {
    const steps = parseBatch('echo "open\nls\npwd')
    expect(steps).toHaveLength(1)
    expect(steps[0].lines).toBe(3)
  })

  it('numbers steps by their first line and keeps the lines of a multi-line step together', () => {
    const text = '# head\nls\n\nfor f in *; do\n  #uvo if ok\n  echo $f\ndone\n'
    const steps = parseBatch(text)
    expect(steps.map((s) => [s.from, s.lines])).toEqual([[2, 1], [4, 4]])
    expect(steps[1].when).toEqual([])
    expect(bashAccepts(steps[1].text)).toBe(true)
  })
})

describe('directives', () => {
  it('attach to the next command only; stop-on-error sticks until continue-on-error', () => {
    const steps = parseBatch([
      '#uvo save first', 'a', 'b',
      '#uvo stop-on-error', 'c', '#UVO: confirm "Sure?"', 'd',
      '#uvo continue-on-error', 'e',
      '#uvo pare-se-falhar', 'f',
    ].join('\n'))
    expect(steps.map((s) => s.save)).toEqual(['first', null, null, null, null, null])
    expect(steps.map((s) => s.stopOnFail)).toEqual([false, false, true, true, false, true])
    expect(steps[3].confirm).toBe('Sure?')
  })

  it('opens, switches and closes blocks, Portuguese words included', () => {
    const steps = parseBatch(['ls', '#uvo se ok então', 'a', '#uvo senão', 'b', '#uvo fim se', 'c'].join('\n'))
    expect(steps.map((s) => s.blocks.map((b) => b.branch))).toEqual([[], ['then'], ['else'], []])
    expect(steps[1].blocks[0].id).toBe(steps[2].blocks[0].id)
    expect(steps.flatMap((s) => s.problems)).toEqual([])
  })

  const problems: [string, string, { line: number; rudi: string; detail: string }[]][] = [
    ['unknown word', '#uvo jump\nls', [{ line: 1, rudi: 'unknown', detail: 'jump' }]],
    ['stop without if', '#uvo stop now\nls', [{ line: 1, rudi: 'unknown', detail: 'stop now' }]],
    ['stray else and end', '#uvo else\n#uvo end\nls', [{ line: 1, rudi: 'stray', detail: '#uvo else' }, { line: 2, rudi: 'stray', detail: '#uvo end' }]],
    ['bad names', '#uvo save code\na\n#uvo save 2x\nb', [{ line: 1, rudi: 'badName', detail: 'code' }, { line: 3, rudi: 'badName', detail: '2x' }]],
    ['name used before it is kept', '#uvo if total > 1\na\n#uvo save total\nb', [{ line: 1, rudi: 'unknownName', detail: 'total' }]],
    ['not a number', '#uvo if output > abc\na', [{ line: 1, rudi: 'notNumber', detail: 'abc' }]],
    ['bad expression', '#uvo if output matches [\na', [{ line: 1, rudi: 'condition', detail: 'output matches [' }]],
    ['no command after', 'a\n#uvo save x', [{ line: 2, rudi: 'noCommand', detail: '' }]],
    ['unclosed block', '#uvo if ok then\na', [{ line: 1, rudi: 'unclosed', detail: 'ok' }]],
    ['unclosed loop', '#uvo foreach n in 1..3\na', [{ line: 1, rudi: 'unclosedLoop', detail: 'n' }]],
    ['list never stored', '#uvo foreach h in hosts\na\n#uvo end', [{ line: 1, rudi: 'unknownName', detail: 'hosts' }]],
    ['reference never stored', 'echo {{ y.count }}', [{ line: 1, rudi: 'unknownName', detail: 'y' }]],
    ['loop that cannot be read', '#uvo foreach n\na\n#uvo end', [{ line: 1, rudi: 'loop', detail: 'foreach n' }]],
  ]
  it.each(problems)('%s', (_name, text, want) => {
    expect(parseBatch(text).flatMap((s) => s.problems)).toEqual(want)
  })

  it('reads a kept name after it was kept, and loops with their items', () => {
    const steps = parseBatch([
      '#uvo save total', 'ls | wc -l', '#uvo if total > 1', 'echo {{total}}',
      '#uvo foreach n in 1..3', 'echo {{n}}', '#uvo end',
      '#uvo foreach x in [a, "b c"] save tally', 'echo {{x}}', '#uvo end', 'echo {{tally}}',
    ].join('\n'))
    expect(steps.flatMap((s) => s.problems)).toEqual([])
    expect(steps[2].loops[0].values).toEqual(['1', '2', '3'])
    expect(steps[3].loops[0]).toMatchObject({ item: 'x', values: ['a', 'b c'], save: 'tally' })
  })

  it('reads repeat options', () => {
    const [a] = parseBatch('#uvo until output contains ready every 2s tries 5\ncurl x')
    expect(a.repeat).toMatchObject({ until: true, every: 2000, tries: 5, timeout: null })
    const [b] = parseBatch('#uvo while code != 0\ncurl x')
    expect(b.repeat).toMatchObject({ until: false, every: 3000, timeout: 600000, tries: null })
    const [c] = parseBatch('#uvo ate ok a cada 0,1s limite 2min\nx')
    expect(c.repeat).toMatchObject({ every: 200, timeout: 120000 })
  })
})

describe('conditions', () => {
  const known = new Set(['web'])
  const cases: [string, object][] = [
    ['ok', { field: 'rudi', op: 'ok', name: '' }],
    ['deu-erro', { op: 'failed' }],
    ['output contains "all good"', { field: 'output', op: 'contains', value: 'all good' }],
    ['saída não contém erro', { op: 'notContains', value: 'erro' }],
    ['output matches ^ok', { op: 'matches', value: '/^ok/' }],
    ['output matches /x/i', { op: 'matches', value: '/x/i' }],
    ['code == 2', { field: 'rudi', op: '=', value: '2' }],
    ['output <> 0,1', { op: '!=', value: '0,1' }],
    ['web.code >= 1', { name: 'web', field: 'rudi', op: '>=' }],
    ['web empty', { name: 'web', field: 'output', op: 'empty' }],
    ['web ok', { name: 'web', field: 'rudi', op: 'ok' }],
  ]
  it.each(cases)('%s', (text, want) => {
    const parsed = parseCondition(text, known)
    expect('ok' in parsed && parsed.ok).toMatchObject(want)
  })

  const c = (text: string, names = ['web']) => {
    const p = parseCondition(text, new Set(names))
    if (!('ok' in p)) throw new Error(text)
    return p.ok
  }
  const r = (output: string, code: number | null = 0): BatchResult => ({ output, code })
  const direct: RegexTest = async (source, flags, text) => new RegExp(source, flags).test(text)

  it('evaluates codes and outputs', async () => {
    const table: [string, BatchResult, boolean | 'undecided', string?][] = [
      ['ok', r('', 0), true, '0'],
      ['failed', r('', 2), true],
      ['code = 1,2', r('', 2), true],
      ['ok', r('', null), 'undecided', '?'],
      ['output = active', r('  active \n'), true],
      ['output = active', r('inactive'), false],
      ['output != 0,1', r('load 1 now'), false],
      ['output > 50', r('used 73%'), true, '73'],
      ['output > 50', r('none'), false, '—'],
      ['output contains READY', r('server ready'), true],
      ['output matches ^ok', r('ok go'), true],
      ['output not empty', r(' \n'), false],
    ]
    for (const [text, last, holds, seen] of table) {
      const got = await evaluateCondition(c(text), last, new Map(), direct)
      expect(got.holds, text).toBe(holds)
      if (seen !== undefined) expect(got.seen, text).toBe(seen)
    }
    expect(await evaluateCondition(c('web.code = 0'), null, new Map())).toEqual({ holds: false, seen: '', missing: true })
  })

  it('fills a kept output into a pattern as plain text, never as a pattern', async () => {
    const names = kept({ x: { output: '(a+)+$\n', code: 0 } })
    const tried: string[] = []
    const spy: RegexTest = (source, flags, text) => {
      tried.push(source)
      return direct(source, flags, text)
    }
    const table: [string, string, boolean][] = [
      ['output matches {{x}}', 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaa!', false],
      ['output matches {{x}}', 'saw (a+)+$ here', true],
      ['output matches ^{{x}}', 'saw (a+)+$', false],
      ['output not matches {{x}}', 'aaaa', true],
      ['output = /{{x}}/i', '(A+)+$', true],
    ]
    for (const [text, output, holds] of table) {
      expect((await evaluateCondition(c(text, ['x']), r(output), names, spy)).holds, text).toBe(holds)
    }
    expect(tried[0]).toBe('\\(a\\+\\)\\+\\$')
    // A value that only looks like a pattern once filled is compared as text.
    const slashes = kept({ y: { output: '/.*/', code: 0 } })
    expect((await evaluateCondition(c('output = {{y}}', ['y']), r('anything'), slashes, spy)).holds).toBe(false)
  })

  it('counts a pattern that could not be tested in time as not holding, either way', async () => {
    const slow: RegexTest = async () => 'timeout'
    for (const text of ['output matches (a+)+$', 'output not matches (a+)+$', 'output != /x/']) {
      expect(await evaluateCondition(c(text), r('aaaa!'), new Map(), slow), text).toMatchObject({ holds: false, unchecked: 'timeout' })
    }
    // Where no worker can run, nothing is tested on the window's thread either.
    expect(await evaluateCondition(c('output matches ok'), r('ok'), new Map())).toMatchObject({ holds: false, unchecked: 'unavailable' })
  })
})

describe('names and lists', () => {
  it('expands lists', () => {
    expect(listValues('1..5')).toEqual(['1', '2', '3', '4', '5'])
    expect(listValues('3..1')).toEqual(['3', '2', '1'])
    expect(listValues('1..2000')).toEqual(['1..2000'])
    expect(listValues('(a, "b c", \'d\',,)')).toEqual(['a', 'b c', 'd'])
  })

  it('fills references, and quotes them into a typed command so output never becomes code', () => {
    const names = kept({ host: { output: 'a\nb; rm -rf ~\n', code: 0 }, n: { output: "it's $(id)", code: 3 } })
    expect(fillNames('{{host}} {{ host.count }} {{n.code}} {{zz}}', names)).toBe('a b; rm -rf ~ 2 3 {{zz}}')
    const typed = [
      fillNames('echo {{host}}', names, true),
      fillNames('echo "x {{n}} y"', names, true),
      fillNames("echo 'x {{n}} y'", names, true),
      fillNames('echo {{n}}', names, true),
    ]
    for (const command of typed) {
      expect(bashAccepts(command)).toBe(true)
      const run = spawnSync('bash', ['-c', command], { encoding: 'utf8' })
      expect(run.stdout).not.toMatch(/uid=/)
    }
    expect(spawnSync('bash', ['-c', typed[0]], { encoding: 'utf8' }).stdout).toBe('a b; rm -rf ~\n')
    expect(spawnSync('bash', ['-c', typed[1]], { encoding: 'utf8' }).stdout).toBe("x it's $(id) y\n")
    expect(spawnSync('bash', ['-c', typed[2]], { encoding: 'utf8' }).stdout).toBe("x it's $(id) y\n")
  })

  // Each place a reference can stand, with values built to break out of it; real bash is the judge.
  const hostile = ["a; echo INJECTED", "$(echo INJECTED)", "`echo INJECTED`", "x' ; echo INJECTED; '", 'x" ; echo INJECTED; "', "x\\' ; echo INJECTED; '", '!!echo INJECTED']
  const quotable: [string, string][] = [
    ['plain', 'echo {{x}}'],
    ['double quotes', 'echo "a {{x}} b"'],
    ['single quotes', "echo 'a {{x}} b'"],
    ['ANSI-C quotes', "echo $'a {{x}} b'"],
    ['after a closed substitution', 'echo "$(echo hi)" {{x}}'],
    ['after a quoted here-document', "cat <<'EOF'\n$(x)\nEOF\necho {{x}}"],
  ]
  it.each(quotable)('keeps a value as data: %s', (_place, command) => {
    for (const value of hostile) {
      const typed = fillNames(command, kept({ x: { output: value, code: 0 } }), true)
      expect(parseBatch(command.replace(/\{\{x\}\}/, 'y')).flatMap((s) => s.problems)).toEqual([])
      // Interactive bash applies history expansion, so ! is tried as it would be typed.
      const run = spawnSync('bash', ['--norc', '-i'], { input: 'echo first\n' + typed + '\n', encoding: 'utf8' })
      expect(run.stdout, typed).not.toMatch(/^INJECTED$/m)
      expect(run.stdout, typed).toContain(value)
    }
  })

  const unquotable: [string, string][] = [
    ['command substitution in double quotes', 'echo "$(echo {{x}})"'],
    ['command substitution', 'echo $(echo {{x}})'],
    ['backticks in double quotes', 'echo "`echo {{x}}`"'],
    ['parameter expansion', 'echo "${HOME:-{{x}}}"'],
    ['here-document body', 'cat <<EOF\n{{x}}\nEOF'],
    ['quoted here-document body', "cat <<'EOF'\n{{x}}\nEOF"],
  ]
  it.each(unquotable)('refuses a reference in %s and never types its value', (_place, command) => {
    const text = '#uvo save x\necho v\n' + command
    expect(parseBatch(text).flatMap((s) => s.problems)).toEqual([{ line: 3, rudi: 'unsafeReference', detail: 'x' }])
    for (const value of ['a; echo INJECTED', '$(echo INJECTED)', 'a\nEOF\necho INJECTED']) {
      const typed = fillNames(command, kept({ x: { output: value, code: 0 } }), true)
      expect(typed).toBe(command)
      expect(spawnSync('bash', ['-c', typed], { encoding: 'utf8' }).stdout).not.toMatch(/^INJECTED$/m)
    }
  })
})

describe('attention', () => {
  const cases: [string, boolean, string[], string][] = [
    ['sudo apt install nginx', false, ['password', 'asks'], 'sudo'],
    ['sudo apt install -y nginx', false, ['password'], 'sudo'],
    ['sudo apt install nginx', true, ['asks'], 'apt install'],
    ['rm -rf /tmp/x', false, ['danger'], 'rm -rf'],
    ['ssh host uptime', false, [], ''],
    ['ssh host', false, ['shell'], 'ssh'],
    ['ssh -p 2222 host', false, ['shell'], 'ssh'],
    ['git commit', false, ['editor'], 'git commit'],
    ['git commit -m x', false, [], ''],
    ['tail -f /var/log/syslog | grep x', false, ['follow'], 'tail -f'],
    ['ping -c 3 h', false, [], ''],
    ['FOO=1 /usr/bin/vim x', false, ['editor'], 'vim'],
    ['timeout 5 top', false, ['screen'], 'top'],
    ['mysql -e "select 1"', false, [], ''],
    ['mysql db', false, ['shell'], 'mysql'],
    ['python3 x.py', false, [], ''],
    ['echo "drop table users" | psql -f -', false, ['danger'], 'DROP'],
    ['systemctl restart sshd.service', false, ['connection'], 'systemctl'],
    ['sudo reboot', true, ['danger', 'connection'], 'reboot'],
    ['ls; nano x', false, ['editor'], 'nano'],
  ]
  it.each(cases)('%s (root %s)', (text, root, kinds, about) => {
    expect(attentionOf(text, root)).toEqual({ attention: kinds, about })
  })
})

// Hostile scripts must not freeze the window: inputs large enough that a quadratic reading would
// run far past the test timeout.
describe('hostile input', () => {
  it('reads a loop line with a long run of spaces before a stray mark', () => {
    const steps = parseBatch('#uvo foreach x in a b' + ' '.repeat(200_000) + '!\necho {{x}}\n#uvo end')
    expect(steps[0].loops[0]).toMatchObject({ item: 'x', values: ['a', 'b', '!'] })
  })

  it('reads loop lines with and without a kept name the same as before', () => {
    const loop = (line: string) => parseBatch(line + '\necho {{h}}\n#uvo end')[0].loops[0]
    expect(loop('#uvo foreach h in a b save r;')).toMatchObject({ item: 'h', list: 'a b', values: ['a', 'b'], save: 'r' })
    expect(loop('#uvo for h em  (a, "b c")  ')).toMatchObject({ list: '(a, "b c")', values: ['a', 'b c'], save: null })
    expect(loop('#uvo foreach h in save r')).toMatchObject({ list: 'save r', save: null })
    expect(parseBatch('#uvo foreach h in\necho\n#uvo end')[0].problems).toEqual([{ line: 1, rudi: 'loop', detail: 'foreach h in' }])
  })

  it('gathers an unclosed quote over many lines into one step', () => {
    const steps = parseBatch('echo "open\n' + 'x\n'.repeat(200_000))
    expect(steps).toHaveLength(1)
    expect(steps[0].lines).toBe(200_001)
  })

  it('reads a long line of escaped quotes after an open one', () => {
    const steps = parseBatch('echo "' + '\\"'.repeat(100_000) + '\necho "done"')
    expect(steps).toHaveLength(1)
    expect(steps[0].lines).toBe(2)
  })

  it('finds the places of many references in one long step', () => {
    const text = 'echo "' + '{{x}} '.repeat(100_000) + '"'
    const typed = fillNames(text, kept({ x: { output: '$(id)', code: 0 } }), true)
    expect(typed.startsWith(`echo ""'$(id)'" "'$(id)'" `)).toBe(true)
  })
})
