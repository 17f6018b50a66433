// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest'
import { EditorSelection, EditorState } from '@codemirror/state'
import { EditorView } from '@codemirror/view'
import { history, undoDepth } from '@codemirror/commands'
import { indentUnit } from '@codemirror/language'
import { toasts } from '../../dialogs/toasts'
import type { TextDocument } from '../../workbench/model/types'
import { documentFacet } from '../hooks'
import { formatBraces } from './braces'
import { formatDocument, formatterFor, formatText, isPurePhp, minimalChange, sniffLanguage } from './index'
import { formatJson } from './json'
import { formatPython, formatRuby } from './lines'
import { bladePair, indentDirectives, splitDirectives, twigPair } from './templates'

const ts = { backtick: true, regex: true }

describe('the brace formatter', () => {
  it.each([
    ['an if with two calls on one line becomes four lines', 'if(a){b();c();}', '  ', ts, 'if (a) {\n  b();\n  c();\n}'],
    ['a closing brace stays with else and with ") ," after it', 'if (a) {\nb();\n}\nelse {\nc();\n}\nfoo({\na: 1,\n}, 2);', '    ', ts,
      'if (a) {\n    b();\n} else {\n    c();\n}\nfoo({\n    a: 1,\n}, 2);'],
    ['an arrow function’s block is broken, a short object literal stays', 'const f = () => { return 1 }\nconst o = { a: 1, b: 2 };', '  ', ts,
      'const f = () => {\n  return 1\n}\nconst o = { a: 1, b: 2 };'],
    ['strings and regular expressions keep their braces', 'function a() {\nvar s = "a{b}";\nvar r = /a{2}/g;\n}', '\t', ts,
      'function a() {\n\tvar s = "a{b}";\n\tvar r = /a{2}/g;\n}'],
    ['a method chain led by operators is one level in', '$x\n->y()\n->z();', '    ', { hash: true, heredoc: true }, '$x\n    ->y()\n    ->z();'],
    ['case lines of a switch, and their bodies one more', 'switch (x) {\ncase 1:\nfoo();\nbreak;\ndefault:\nbar();\n}', '  ', {},
      'switch (x) {\n  case 1:\n    foo();\n    break;\n  default:\n    bar();\n}'],
    ['Go keeps case labels at the switch’s level', 'switch x {\ncase 1:\nfoo()\n}', '\t', { backtick: true, flatCase: true }, 'switch x {\ncase 1:\n\tfoo()\n}'],
    ['a for header stays whole', 'for(;;){x++;}', '  ', ts, 'for (;;) {\n  x++;\n}'],
    ['a brace-less if body is one level in', 'if (a)\nb();\nc();', '  ', ts, 'if (a)\n  b();\nc();'],
    ['a line ending with an operator continues one level in', 'let a =\nb + c;\nd();', '  ', ts, 'let a =\n  b + c;\nd();'],
    ['a heredoc is written back as it was', '$a = <<<EOT\n  raw {\nEOT;\nif ($a) {\nx();\n}', '  ', { hash: true, heredoc: true },
      '$a = <<<EOT\n  raw {\nEOT;\nif ($a) {\n  x();\n}'],
    ['at most one empty line in a row is added to by none, and two are kept', 'a();\n\n\n\nb();', '  ', ts, 'a();\n\n\nb();'],
  ])('%s', (_, text, unit, dialect, formatted) => {
    expect(formatBraces(text, unit, dialect)).toBe(formatted)
  })
})

describe('the JSON formatter', () => {
  it.each([
    ['members on lines of their own, empty brackets whole', '{"a":1,"b":[1,{}],"c":{"d":"x"}}', '{\n  "a": 1,\n  "b": [\n    1,\n    {}\n  ],\n  "c": {\n    "d": "x"\n  }\n}'],
    ['two top-level objects on two lines stay on two lines', '{"a":1}\n{"b":2}', '{\n  "a": 1\n}\n{\n  "b": 2\n}'],
    ['an empty object stays "{}"', '{}', '{}'],
    ['comments and single quotes are kept', "{'a': 1, // one\n\"b\": 2 /* two */}", "{\n  'a': 1,\n  // one\n  \"b\": 2/* two */\n}"],
    ['a comment after a value gets one space', '[1 // one\n]', '[\n  1 // one\n]'],
  ])('%s', (_, text, formatted) => {
    expect(formatJson(text, '  ')).toBe(formatted)
  })
})

describe('the Ruby and Python re-indenters', () => {
  it('indents Ruby blocks, do blocks and brackets, and keeps heredocs', () => {
    const text = 'class A\ndef b\nif x\ny\nend\n[1,\n2].each do |i|\nputs i\nend\ns = <<~SQL\n  select 1\nSQL\nend\nend'
    expect(formatRuby(text, '  ')).toBe(
      'class A\n  def b\n    if x\n      y\n    end\n    [1,\n      2].each do |i|\n      puts i\n    end\n    s = <<~SQL\n  select 1\nSQL\n  end\nend',
    )
  })

  it('an endless Ruby method opens no block', () => {
    expect(formatRuby('def a = 1\nb', '  ')).toBe('def a = 1\nb')
  })

  it('re-indents Python by the original block widths, keeping continuation offsets and strings', () => {
    const text = 'def a():\n        if x:\n                y(1,\n                  2)\n        # c\n        s = """\n    raw\n"""\n        return 3'
    expect(formatPython(text, '    ')).toBe('def a():\n    if x:\n        y(1,\n          2)\n    # c\n    s = """\n    raw\n"""\n    return 3')
  })
})

describe('Blade and Twig directives', () => {
  it('puts a Blade directive outside tags on a line of its own; the lines up to its end go one level in', async () => {
    const formatted = await formatText('<div><p>x</p>@if($a)<span>y</span>@endif</div>', { kind: 'blade' }, '  ')
    expect(formatted).toBe('<div>\n  <p>x</p>\n  @if($a)\n    <span>y</span>\n  @endif\n</div>')
  })

  it('leaves directives inside a tag where they are', () => {
    expect(splitDirectives('<div class="@if($a) x @endif">t</div>', 'blade')).toBe('<div class="@if($a) x @endif">t</div>')
  })

  it.each([
    ['@if($a)', [0, 1]],
    ['@endif', [-1, 0]],
    ['@else', [-1, 1]],
    ['@php($x = 1)', [0, 0]],
    ['@php', [0, 1]],
    ["@section('title')", [0, 1]],
    ["@section('title', 'Home')", [0, 0]],
    ['@empty($list)', [0, 1]],
    ['<p>', [0, 0]],
  ])('the Blade line %s moves the depth by %j', (line, pair) => {
    expect(bladePair(line)).toEqual(pair)
  })

  it.each([
    ['{% if a %}', [0, 1]],
    ['{% if a %}x{% endif %}', [0, 0]],
    ['{%- endfor %}', [-1, 0]],
    ['{% else %}', [-1, 1]],
    ['{% set a %}', [0, 1]],
    ['{% set a = 1 %}', [0, 0]],
  ])('the Twig line %s moves the depth by %j', (line, pair) => {
    expect(twigPair(line)).toEqual(pair)
  })

  it('indents Twig lines and keeps at most two blank lines', () => {
    expect(indentDirectives('{% for a in b %}\n<li>\n\n\n\n{% endfor %}', 'twig', '  ')).toBe('{% for a in b %}\n  <li>\n\n\n{% endfor %}')
  })
})

describe('choosing a formatter', () => {
  it.each([
    ['<?php\nclass A {}', 'braces'],
    ['<?php\necho 1; ?>\n<div>x</div>', 'php-html'],
    ['<?php echo 1; ?>   ', 'braces'],
    ['echo $a < $b;', 'braces'],
    ['<div><?= $a ?></div>', 'php-html'],
  ])('PHP %j is formatted as %s', (text, kind) => {
    expect(formatterFor('php', text)?.kind).toBe(kind)
    expect(isPurePhp(text)).toBe(kind === 'braces')
  })

  it.each([
    ['  <?php echo 1;', 'php'],
    ['<?xml version="1.0"?><a/>', 'xml'],
    ['{ "a": 1 }', 'json'],
    ['[1, 2]', 'json'],
    ['{ a: 1 }', null],
    ['<div>{% if a %}x{% endif %}</div>', 'twig'],
    ['<div>\n@if($a) x @endif</div>', 'blade'],
    ['<DIV>x</DIV>', 'html'],
    ['<note><to>x</to></note>', 'xml'],
    ['SELECT * FROM t', 'sql'],
    ['with recent as (select 1) select * from recent', 'sql'],
    ['body { color: red; }', 'css'],
    ['x { a: function() {} }', null],
    ['plain words', null],
    ['', null],
  ])('sniffs %j as %s', (text, language) => {
    expect(sniffLanguage(text)).toBe(language)
  })
})

describe('formatting a text', () => {
  it('keeps one final line break when the text had one, and removes trailing blanks', async () => {
    expect(await formatText('{"a":1}  \n  ', { kind: 'json' }, '  ')).toBe('{\n  "a": 1\n}\n')
    expect(await formatText('{"a":1}', { kind: 'json' }, '\t')).toBe('{\n\t"a": 1\n}')
  })

  it('formats SQL with the library, keeping keyword case, and reports its failure by its first line', async () => {
    expect(await formatText('select a,b from t', { kind: 'sql' }, '  ')).toBe('select\n  a,\n  b\nfrom\n  t')
    await expect(formatText('select (a from', { kind: 'sql' }, '  ')).rejects.toThrow(/^[^\n]+$/)
  })

  it('formats script, style and markup with the beautifier', async () => {
    expect(await formatText('function a(){return 1}', { kind: 'javascript' }, '  ')).toBe('function a() {\n  return 1\n}')
    expect(await formatText('a{color:red}b{x:y}', { kind: 'css' }, '  ')).toBe('a {\n  color: red\n}\n\nb {\n  x: y\n}')
    expect(await formatText('<ul><li>x</li></ul>', { kind: 'html' }, '  ')).toBe('<ul>\n  <li>x</li>\n</ul>')
  })

  it('re-formats a TypeScript script block of markup with the brace formatter', async () => {
    const formatted = await formatText('<template><p>x</p></template>\n<script lang="ts">\nif(a){b()}\n</script>', { kind: 'vue' }, '  ')
    expect(formatted).toContain('<script lang="ts">\nif (a) {\n  b()\n}\n</script>')
  })

  it('changes only the middle that differs', () => {
    expect(minimalChange(10, 'a  b  c', 'a b c')).toEqual({ from: 12, to: 15, insert: 'b' })
    expect(minimalChange(0, 'same', 'same')).toBeNull()
  })
})

describe('formatting a document', () => {
  let view: EditorView | null = null
  afterEach(() => {
    view?.destroy()
    view = null
    toasts.splice(0)
  })

  function documentView(doc: string, language: string, selection?: EditorSelection, path: string | null = '/w/a') {
    const owner = {
      path,
      remote: null,
      language,
      setLanguage: vi.fn(async (id: string) => {
        owner.language = id
      }),
    }
    view = new EditorView({
      parent: document.body,
      state: EditorState.create({
        doc,
        selection,
        extensions: [history(), indentUnit.of('  '), EditorState.allowMultipleSelections.of(true), documentFacet.of(owner as unknown as TextDocument)],
      }),
    })
    return { editor: view, owner }
  }

  it('formats a selection that starts inside a block at its own indentation, under its first line’s', async () => {
    const text = 'function a() {\n    if (x) {\n    y();\n    }\n}\n'
    const { editor } = documentView(text, 'typescript', EditorSelection.single(15, 40))
    await formatDocument(editor)
    expect(editor.state.doc.toString()).toBe('function a() {\n    if (x) {\n      y();\n    }\n}\n')
  })

  it('says when the text is already formatted, adding no undo step', async () => {
    const { editor } = documentView('{\n  "a": 1\n}\n', 'json')
    await formatDocument(editor)
    expect(undoDepth(editor.state)).toBe(0)
    expect(toasts.map((t) => t.text)).toEqual(['The text is already formatted.'])
  })

  it('formats an untitled plain text holding a select as SQL and makes its language SQL', async () => {
    const { editor, owner } = documentView('select a from t', 'plaintext', undefined, null)
    await formatDocument(editor)
    expect(editor.state.doc.toString()).toBe('select\n  a\nfrom\n  t')
    expect(owner.setLanguage).toHaveBeenCalledWith('sql', editor)
  })

  it('names the language it cannot format', async () => {
    const { editor } = documentView('just words', 'plaintext')
    await formatDocument(editor)
    expect(toasts.at(-1)?.text).toMatch(/^Can't format /)
  })

  it('shows the failure of a formatter as an error', async () => {
    const { editor } = documentView('select (a from', 'sql')
    await formatDocument(editor)
    expect(toasts.at(-1)).toMatchObject({ kind: 'error' })
    expect(toasts.at(-1)?.text).toMatch(/^Could not format: /)
  })
})
