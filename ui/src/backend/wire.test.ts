import { describe, expect, it } from 'vitest';
import { encodeSearchBatch } from './testing';
import { decodeSearchBatch, readableName } from './wire';

describe('readableName', () => {
  it('shows a byte outside UTF-8 as its hex and leaves every real character alone', () => {
    const cases: [string, string][] = [
      ['café ✓ 😀.txt', 'café ✓ 😀.txt'],
      ['caf\udce9.txt', 'caf\\xE9.txt'],
      ['/srv/\udcff\udc80/a', '/srv/\\xFF\\x80/a'],
      ['\ud83d\udce9', '\ud83d\udce9'], // a pair whose low half looks like a byte is one character
      ['a\ud800b\udc41', 'a\uFFFDb\uFFFD'],
    ];
    for (const [name, shown] of cases) expect(readableName(name)).toBe(shown);
  });

  it('keeps the real name in the string JSON carries to the back end', () => {
    expect(JSON.stringify('caf\udce9.txt')).toBe('"caf\\udce9.txt"');
    expect(JSON.parse('"caf\\udce9.txt"')).toBe('caf\udce9.txt');
  });
});

describe('decodeSearchBatch', () => {
  const files = [
    {
      path: '/p/a.ts',
      lines: [
        { line: 1, text: 'one needle', ranges: [[4, 10]] as [number, number][], offset: 0 },
        { line: 7, text: 'needle needle', ranges: [[0, 6], [7, 13]] as [number, number][], offset: 0 },
      ],
    },
    // A byte-order mark that begins a text stays; characters of two, three and four bytes; an
    // empty text; an offset into a long line; a line number past 32 bits.
    {
      path: '/p/caf\udce9.ts',
      lines: [
        { line: 2, text: '\uFEFFzé✓😀x', ranges: [[5, 7]] as [number, number][], offset: 1200 },
        { line: 3, text: '', ranges: [], offset: 0 },
        { line: 2 ** 32 + 5, text: 'x', ranges: [[0, 1]] as [number, number][], offset: 0 },
      ],
    },
  ];
  const expected = files.flatMap((f) => f.lines.map((l) => ({ path: f.path, ...l })));

  it('reads every file\'s lines in order, with the files the expression stopped in', () => {
    expect(decodeSearchBatch(encodeSearchBatch(files, ['/p/slow.ts']))).toEqual({ kind: 'batch', matches: expected, limited: ['/p/slow.ts'] });
    expect(decodeSearchBatch(encodeSearchBatch([], ['/p/slow.ts']))).toEqual({ kind: 'batch', matches: [], limited: ['/p/slow.ts'] });
    // A batch inside a larger buffer (a frame of the push stream) reads the same.
    const bytes = encodeSearchBatch(files);
    const framed = new Uint8Array(bytes.length + 5);
    framed.set(bytes, 3);
    expect(decodeSearchBatch(framed.subarray(3, 3 + bytes.length))).toEqual({ kind: 'batch', matches: expected });
  });

  it('refuses a batch cut short, with bytes left over, or whose lengths disagree', () => {
    const bytes = encodeSearchBatch(files);
    const headerEnd = 4 + new DataView(bytes.buffer).getUint32(0, true);
    const wrongUnits = encodeSearchBatch([{ path: '/p', lines: [{ line: 1, text: 'ab', ranges: [], offset: 0 }] }]);
    new DataView(wrongUnits.buffer).setUint32(wrongUnits.length - 2 - 8, 3, true); // the text's units
    const cases: [string, Uint8Array][] = [
      ['nothing', new Uint8Array(0)],
      ['a header cut short', bytes.subarray(0, headerEnd - 1)],
      ['words cut short', bytes.subarray(0, headerEnd + 12)],
      ['texts cut short', bytes.subarray(0, bytes.length - 1)],
      ['a byte left over', new Uint8Array([...bytes, 0])],
      ['units past the text', wrongUnits],
    ];
    for (const [what, input] of cases) expect(() => decodeSearchBatch(input), what).toThrow(/search batch|JSON/);
  });
});
