import { describe, expect, it } from 'vitest'
import { EditorState } from '@codemirror/state'
import { StreamLanguage, StringStream, type StreamParser } from '@codemirror/language'
import { toggleLineComment } from '@codemirror/commands'
import { apache, batch, log } from './simple-modes'

// The styled tokens of one line, as [text, style]; unstyled text is left out.
function styled(mode: StreamParser<null>, line: string): [string, string][] {
  const stream = new StringStream(line, 4, 4)
  const out: [string, string][] = []
  while (!stream.eol()) {
    stream.start = stream.pos
    const style = mode.token(stream, null)
    expect(stream.pos).toBeGreaterThan(stream.start)
    if (style) out.push([stream.current(), style])
  }
  return out
}

describe('simple language modes', () => {
  it.each<[string, string, [string, string][]]>([
    ['batch', 'rem copy the files', [['rem copy the files', 'comment']]],
    ['batch', '  REM indented', [['  REM indented', 'comment']]],
    ['batch', ':: a note', [[':: a note', 'comment']]],
    ['batch', 'remark %x%', [['%x%', 'variableName']]],
    ['batch', ':loop', [[':loop', 'labelName']]],
    ['batch', '  :loop', []],
    ['batch', '@echo off', [['@echo off', 'keyword']]],
    [
      'batch',
      'for %%f in (*.txt) do echo %~dp0 !name! "a b" > out 2',
      [
        ['for', 'keyword'],
        ['%%f', 'variableName'],
        ['in', 'keyword'],
        ['do', 'keyword'],
        ['echo', 'keyword'],
        ['%~dp0', 'variableName'],
        ['!name!', 'variableName'],
        ['"a b"', 'string'],
        ['>', 'operator'],
        ['2', 'number'],
      ],
    ],
    ['batch', 'IF exist x2 GOTO end', [['IF', 'keyword'], ['exist', 'keyword'], ['GOTO', 'keyword']]],
    [
      'apache',
      'RewriteRule ^(.*)$ index.php?q=$1 [L,QSA]',
      [['RewriteRule', 'keyword'], ['$1', 'variableName'], ['[L,QSA]', 'meta']],
    ],
    [
      'apache',
      'RewriteCond %{REQUEST_FILENAME} !-f',
      [['RewriteCond', 'keyword'], ['%{REQUEST_FILENAME}', 'variableName']],
    ],
    ['apache', '<Directory "/var/www">', [['<Directory', 'tagName'], ['"/var/www"', 'string'], ['>', 'tagName']]],
    ['apache', '</IfModule>', [['</IfModule', 'tagName'], ['>', 'tagName']]],
    ['apache', '  # comment', [['  # comment', 'comment']]],
    ['apache', 'Require all granted', [['Require', 'keyword'], ['all', 'atom'], ['granted', 'atom']]],
    ['apache', 'Timeout 300', [['Timeout', 'keyword'], ['300', 'number']]],
    [
      'log',
      '[2024-05-01 12:30:45.123+02:00] production.ERROR: failed',
      [['[2024-05-01 12:30:45.123+02:00]', 'number'], ['production.ERROR:', 'invalid']],
    ],
    ['log', '2024-05-01T12:30:45Z WARN slow', [['2024-05-01T12:30:45Z', 'number'], ['WARN', 'keyword']]],
    ['log', '01/05/2024 12:30 info started', [['01/05/2024 12:30', 'number'], ['info', 'comment']]],
    ['log', '#3 /var/www/app/Http/Kernel.php(120): handle()', [['#3 /var/www/app/Http/Kernel.php(120): handle()', 'meta']]],
    [
      'log',
      'at C:\\src\\app.js:42 said "a \\"quoted\\" word"',
      [['C:\\src\\app.js:42', 'link'], ['"a \\"quoted\\" word"', 'string']],
    ],
    ['log', 'TERRORS and "open', []],
  ])('%s: %s', (name, line, tokens) => {
    const mode = { batch, apache, log }[name]!
    expect(styled(mode, line)).toEqual(tokens)
  })

  it.each<[string, StreamParser<null>, string | null]>([
    ['batch', batch, 'REM echo on'],
    ['apache', apache, '# echo on'],
    ['log', log, null],
  ])('the comment command in %s', (_name, mode, commented) => {
    let state = EditorState.create({ doc: 'echo on', extensions: StreamLanguage.define(mode) })
    const toggle = () => toggleLineComment({ state, dispatch: (tr) => (state = tr.state) })
    expect(toggle()).toBe(commented !== null)
    if (commented === null) return
    expect(state.doc.toString()).toBe(commented)
    toggle()
    expect(state.doc.toString()).toBe('echo on')
  })
})
