import { ensureSyntaxTree } from '@codemirror/language'
import { EditorState } from '@codemirror/state'
import { describe, expect, it } from 'vitest'

import { loadLanguageSupport } from '../editor/languages'
import { flattenSymbols, outline, symbolPath, symbolsAt, type OutlineSymbol } from './outline'

async function stateOf(language: string, doc: string): Promise<EditorState> {
  const state = EditorState.create({ doc, extensions: [await loadLanguageSupport(language)] })
  // Parsed to the end up front, so that a loaded machine cannot leave the tree short; the empty
  // transaction hands the finished tree to the state.
  ensureSyntaxTree(state, doc.length, 10_000)
  return state.update({}).state
}

// A tree as "kind name" lines indented by depth: easy to read in a failure.
const shape = (symbols: OutlineSymbol[]) =>
  flattenSymbols(symbols).map(({ symbol, depth }) => `${'  '.repeat(depth)}${symbol.kind} ${symbol.name}`)

const PHP = `<?php
class Shop {
    public static ?int $count = 1, $limit;
    const A = 1, B = 2;
    public function __construct(private readonly string $name) {}
    protected static function open(): void {}
}
function helper() {}
interface Paid {}
enum Size: int { case Small = 1; }
trait Logs {}
`

const TS = `class Cart {
  static total: number = 0
  add(item: string) { const inner = 1 }
  const = 1
}
const onClick = async (e) => e
const handler = function () {}
const mapper = x => x
const limit = 10
function sum(a: number): number { return a }
interface Item { id: string }
type Id = string
enum Color { Red }
`

const CSS = `a > b,  .c:hover { color: red }
@media screen { p { margin: 0 } }
.${'x'.repeat(90)} { top: 0 }
`

const MD = `# Title #
text
### Deep
## Second
Setext
======
`

// One file per language mode, each with what a reader looks for: names before their return types,
// attributes and templates, members in their classes.
const CPP = `#include <memory>
namespace app {
class Widget {
 public:
  Widget(int size);
  ~Widget();
  std::optional<int> find(const std::string& key) const;
  static std::unique_ptr<Widget> make();
  int count_ = 0;
};
std::optional<int> Widget::find(const std::string& key) const { return {}; }
[[noreturn]] void fail(const char* why) { throw why; }
std::unique_ptr<Widget> Widget::make() { return nullptr; }
struct Point { int x; int y; };
enum class Mode { A, B };
template <typename T> T twice(T v) { return v + v; }
int* pointer_to(int& v) { return &v; }
}
`

const C = `#include <stdio.h>
struct node { int value; struct node* next; };
static const char* name_of(int code) { return "x"; }
int main(int argc, char** argv) { return 0; }
enum color { RED, GREEN };
typedef struct { int a; } pair;
`

const LANGUAGES = [
  {
    language: 'cpp',
    doc: CPP,
    expected: [
      'class Widget', '  method Widget', '  method ~Widget', '  method find', '  method make', '  property count_',
      'function Widget::find', 'function fail', 'function Widget::make',
      'class Point', '  property x', '  property y', 'enum Mode', 'function twice', 'function pointer_to',
    ],
  },
  {
    language: 'cpp',
    doc: C,
    expected: ['class node', '  property value', '  property next', 'function name_of', 'function main', 'enum color', 'class pair', '  property a'],
  },
  {
    language: 'rust',
    doc: `struct Point { x: i32 }
impl Point {
    pub fn new(x: i32) -> Option<Point> { None }
}
trait Shape { fn area(&self) -> f64; }
enum Kind { A, B }
fn main() {}
`,
    expected: ['class Point', '  property x', 'class Point', '  function new', 'interface Shape', '  function area', 'enum Kind', 'function main'],
  },
  {
    language: 'go',
    doc: `package main
type Server struct { addr string }
func (s *Server) Start() error { return nil }
func main() {}
type Handler interface { Serve() }
`,
    expected: ['class Server', 'method Start', 'function main', 'class Handler', '  method Serve'],
  },
  {
    language: 'java',
    doc: `public class Shop {
    private int count;
    public Shop() {}
    public static Optional<String> find(String key) { return null; }
    interface Listener { void on(); }
    enum Size { SMALL }
}
`,
    expected: ['class Shop', '  property count', '  method Shop', '  method find', '  interface Listener', '    method on', '  enum Size', '    constant SMALL'],
  },
  {
    language: 'python',
    doc: `class Shop:
    def __init__(self):
        pass
    async def open(self) -> Optional[int]:
        pass
def helper(x: int) -> int:
    return x
`,
    expected: ['class Shop', '  function __init__', '  function open', 'function helper'],
  },
  {
    language: 'php',
    doc: `<?php
class Shop { public function open(): ?int {} }
function helper(): void {}
`,
    expected: ['class Shop', '  method open', 'function helper'],
  },
  {
    language: 'typescript',
    doc: `class Cart { add(item: string): Promise<void> {} }
function sum(a: number): Map<string, number> { return new Map() }
interface Item { id: string }
`,
    expected: ['class Cart', '  method add', 'function sum', 'interface Item'],
  },
]

describe('outline names what a reader looks for', () => {
  it.each(LANGUAGES)('$language: $expected.0 …', async ({ language, doc, expected }) => {
    expect(shape(outline(await stateOf(language, doc), language))).toEqual(expected)
  })
})

describe('outline', () => {
  it.each([
    {
      language: 'php',
      doc: PHP,
      expected: [
        'class Shop',
        '  property $count',
        '  property $limit',
        '  constant A',
        '  constant B',
        '  property $name',
        '  method __construct',
        '  method open',
        'function helper',
        'interface Paid',
        'enum Size',
        '  constant Small',
        'class Logs',
      ],
    },
    {
      language: 'typescript',
      doc: TS,
      expected: [
        'class Cart',
        '  property total',
        '  method add',
        '    variable inner',
        '  property const',
        'function onClick',
        'function handler',
        'function mapper',
        'variable limit',
        'function sum',
        'interface Item',
        'interface Id',
        'enum Color',
      ],
    },
    {
      language: 'css',
      doc: CSS,
      expected: ['rule a > b, .c:hover', 'rule p', `rule .${'x'.repeat(79)}…`],
    },
    {
      language: 'markdown',
      doc: MD,
      expected: ['heading Title', '  heading Deep', '  heading Second', 'heading Setext'],
    },
    {
      language: 'sql',
      doc: 'CREATE TABLE IF NOT EXISTS `users` (id int);\n  create or replace view Active_v as select 1;\nselect 1;\n',
      expected: ['table users', 'table Active_v'],
    },
    {
      language: 'blade',
      doc: "@section('title')\n<p>@yield(\"content\") @push('scripts')</p>\n@if(true)\n",
      expected: ["section @section('title')", "section @yield('content')", "section @push('scripts')"],
    },
  ])('$language', async ({ language, doc, expected }) => {
    expect(shape(outline(await stateOf(language, doc), language))).toEqual(expected)
  })

  it('gives each declarator of a PHP declaration the shared modifiers', async () => {
    const [shop] = outline(await stateOf('php', PHP), 'php')
    const byName = Object.fromEntries(shop.children.map((s) => [s.name, s]))
    for (const name of ['$count', '$limit']) {
      expect(byName[name]).toMatchObject({ visibility: 'public', isStatic: true, type: '?int' })
    }
    expect(byName.$name).toMatchObject({ visibility: 'private', type: 'string' })
    expect(byName.open).toMatchObject({ visibility: 'protected', isStatic: true })
    expect(byName.open.type).toBeUndefined()
    expect(PHP.slice(byName.$limit.at).startsWith('$limit')).toBe(true)
  })

  it('runs a heading to the next heading beside it, or to where its parent ends', async () => {
    const [title, setext] = outline(await stateOf('markdown', MD), 'markdown')
    const [deep, second] = title.children
    expect(deep.to).toBe(second.from)
    expect(second.to).toBe(title.to)
    expect(title.to).toBe(setext.from)
    expect(setext.to).toBe(MD.length)
  })
})

describe('symbolsAt', () => {
  const caret = (doc: string, marker: string) => doc.indexOf(marker) + marker.length - 1
  it.each([
    { language: 'php', doc: PHP, marker: 'function open(): v', expected: ['class Shop', 'method open'] },
    { language: 'php', doc: PHP, marker: '$limit', expected: ['class Shop', 'property $count'] },
    { language: 'typescript', doc: TS, marker: 'const inner', expected: ['class Cart', 'method add', 'variable inner'] },
    { language: 'typescript', doc: TS, marker: 'async (e', expected: ['function onClick'] },
    { language: 'css', doc: CSS, marker: 'margin', expected: ['rule p'] },
    { language: 'markdown', doc: MD, marker: 'Seco', expected: ['heading Title', 'heading Second'] },
    { language: 'markdown', doc: MD, marker: 'Setext', expected: ['heading Setext'] },
    { language: 'sql', doc: 'select 1;\n create table t1 (a int);', marker: 't1', expected: ['table t1'] },
    { language: 'sql', doc: 'select 1;\n create table t1 (a int);', marker: 'sel', expected: [] },
    { language: 'cpp', doc: CPP, marker: 'return {}', expected: ['function Widget::find'] },
    { language: 'cpp', doc: CPP, marker: 'throw', expected: ['function fail'] },
    { language: 'cpp', doc: CPP, marker: 'static std::unique', expected: ['class Widget', 'method make'] },
    { language: 'go', doc: 'package main\nfunc (s *Server) Start() error { return nil }\n', marker: 'return', expected: ['method Start'] },
  ])('$language at "$marker"', async ({ language, doc, marker, expected }) => {
    const chain = symbolsAt(await stateOf(language, doc), language, caret(doc, marker))
    expect(chain.map((s) => `${s.kind} ${s.name}`)).toEqual(expected)
  })
})

describe('symbolPath', () => {
  it('descends through the first symbol that holds the position, ends included', async () => {
    const tree = outline(await stateOf('typescript', TS), 'typescript')
    const add = tree[0].children[1]
    expect(symbolPath(tree, add.to).map((s) => s.name)).toEqual(['Cart', 'add'])
    expect(symbolPath(tree, TS.length)).toEqual([])
  })
})
