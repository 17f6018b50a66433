import { describe, expect, it } from 'vitest';
import { readableName } from './wire';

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
