import { describe, expect, it } from 'vitest'

import table from '../../../tests/fixtures/rename/names.json'
import { caretSymbol, nameProblem, renameRows, rowWindow } from './names'
import type { RenameFile, RenameHit } from './state'

describe('the names a PHP rename takes', () => {
  it('tells the name at the caret and its kind from the text around it, before any plan', () => {
    const cases: [line: string, caret: string, name: string | null, symbol: string | null][] = [
      ['return $this->total();', 'total', 'total', 'member'],
      ['$a?->items;', 'items', 'items', 'member'],
      ['Str::snake($v);', 'snake', 'snake', 'method'],
      ['self::RATE;', 'RATE', 'RATE', 'constant'],
      ['Str::snake($v);', 'Str', 'Str', 'class'],
      ['return new Invoice();', 'Invoice', 'Invoice', 'class'],
      ['class Invoice extends Base', 'Base', 'Base', 'class'],
      ['const RATE = 1;', 'RATE', 'RATE', 'constant'],
      ['public function list()', 'list', 'list', null], // a function or a method
      ['echo money(5);', 'money', 'money', 'function'],
      ['$total = 1;', '$total', 'total', 'variable'],
      ['static::$count;', 'count', 'count', 'property'],
      ['    public $x;', '$x', 'x', 'property'],
      ['    protected ?int $x = null;', '$x', 'x', 'property'],
      ['    var $x;', '$x', 'x', 'property'],
      ['    private static array|string $x;', '$x', 'x', 'property'],
      ['    public readonly \\App\\Money $x;', '$x', 'x', 'property'],
      ['    public function __construct(private int $x, protected $y) {}', '$y', 'y', 'property'],
      ['    static $x = 0;', '$x', 'x', 'variable'], // a function's static variable
      ['    public function f(int $x) {}', '$x', 'x', 'variable'],
      ['use App\\Models\\Invoice;', 'Invoice', 'Invoice', null],
      ['return 1 + 2;', '+', null, null],
    ]
    for (const [line, caret, name, symbol] of cases) {
      const found = caretSymbol(line, line.indexOf(caret))
      expect(found && found.name, line).toBe(name)
      if (found) expect(found.symbol, line).toBe(symbol)
    }
  })


  it('refuses what PHP would not take for the kind of symbol, and names the family already has', () => {
    const cases: [symbol: string, taken: string[], name: string, problem: string | null][] = [
      ['method', [], 'grand total', 'rename.invalid.identifier'],
      ['method', [], '2fast', 'rename.invalid.identifier'],
      ['method', [], 'sum-up', 'rename.invalid.identifier'],
      ['method', [], 'list', null], // methods may take keywords
      ['method', [], 'naïve', null],
      ['method', ['sum'], 'SUM', 'rename.invalid.taken'], // methods compare without case
      ['property', ['sum'], 'Sum', null], // properties do not
      ['property', ['sum'], 'sum', 'rename.invalid.taken'],
      ['constant', [], 'CLASS', 'rename.invalid.reserved'],
      ['constant', [], 'LIST', null],
      ['class', [], 'Match', 'rename.invalid.reserved'],
      ['class', [], 'Mixed', 'rename.invalid.reserved'],
      ['class', [], 'Enum', null],
      ['class', ['Receipt'], 'receipt', 'rename.invalid.taken'],
      ['trait', [], 'Readonly', 'rename.invalid.reserved'],
      ['function', [], 'exit', 'rename.invalid.reserved'],
      ['function', [], 'int', null],
      ['variable', [], 'this', 'rename.invalid.reserved'],
      ['variable', [], '_GET', 'rename.invalid.reserved'],
      ['variable', ['b'], 'b', 'rename.invalid.taken'],
      ['variable', ['b'], 'B', null],
    ]
    for (const [symbol, taken, name, problem] of cases)
      expect(nameProblem({ symbol, name: 'total', taken }, name), `${symbol} ${name}`).toBe(problem)
    // The old name in another case is a change of case only, never a clash with itself.
    expect(nameProblem({ symbol: 'method', name: 'total', taken: [] }, 'Total')).toBe(null)
  })

  it('refuses for each kind of symbol the names of the table that PHP itself judged', () => {
    // The same table the back end's planner is checked against, with php -l as the judge.
    const kinds: Record<string, { symbol: string; parameter?: boolean }> = {
      class: { symbol: 'class' },
      interface: { symbol: 'interface' },
      trait: { symbol: 'trait' },
      enum: { symbol: 'enum' },
      function: { symbol: 'function' },
      method: { symbol: 'method' },
      property: { symbol: 'property' },
      promoted: { symbol: 'property', parameter: true },
      constant: { symbol: 'constant' },
      case: { symbol: 'constant' },
      variable: { symbol: 'variable' },
      parameter: { symbol: 'variable', parameter: true },
    }
    expect(table.cases.length).toBeGreaterThan(0)
    for (const [kind, name, want] of table.cases as [string, string, string, boolean][]) {
      const known = kinds[kind]
      expect(known, kind).toBeDefined()
      const problem = nameProblem({ ...known, name: 'target', taken: [] }, name)
      expect(problem, `${kind} ${name}`).toBe(want === 'found' ? null : `rename.invalid.${want}`)
    }
  })

  it('tells a parameter and a promoted property at the caret from other variables and properties', () => {
    const cases: [line: string, caret: string, parameter: boolean | undefined][] = [
      ['    public function __construct(private int $x, protected $y) {}', '$y', true],
      ['function f(int $a, $b = [1, 2]) {', '$b', true],
      ['$g = fn (Money $m) => $m->cents;', '$m)', true],
      ['$g = fn (Money $m) => $m->cents;', '$m->', false],
      ['    public $x;', '$x', false],
      ['$total = f($a);', '$a', false],
      ['static::$count;', 'count', undefined],
    ]
    for (const [line, caret, parameter] of cases)
      expect(caretSymbol(line, line.indexOf(caret))?.parameter, `${line} at ${caret}`).toBe(parameter)
  })

  it('lays the list out as file heads and hits, and draws the rows in view', () => {
    const hit = { line: 1 } as RenameHit
    const files: RenameFile[] = [{ path: '/a.php', hits: [hit, hit] }, { path: '/b.php', hits: [hit] }]
    expect(renameRows(files).map((r) => (r.kind === 'file' ? r.file.path : `${r.file.path}#${r.index}`))).toEqual([
      '/a.php', '/a.php#0', '/a.php#1', '/b.php', '/b.php#0',
    ])
    expect(rowWindow(20001, 24, 0, 480, 10)).toEqual([0, 30])
    expect(rowWindow(20001, 24, 24 * 10000, 480, 10)).toEqual([9990, 10030])
    expect(rowWindow(20001, 24, 24 * 20001, 480, 10)).toEqual([19991, 20001])
    expect(rowWindow(0, 24, 0, 480)).toEqual([0, 0])
  })
})
