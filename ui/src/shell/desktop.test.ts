import { describe, expect, it } from 'vitest';
import { decodeBase64, decodeBase64ByTable } from './desktop';

// A fixed sequence of bytes, so a failure can be run again.
function randomBytes(size: number, seed: number): Uint8Array {
  const out = new Uint8Array(size);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < size; i++) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    out[i] = x & 255;
  }
  return out;
}

// Byte for byte, in one comparison: an element-wise deep equality over a megabyte takes seconds.
function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  return Buffer.from(a.buffer, a.byteOffset, a.byteLength).equals(Buffer.from(b.buffer, b.byteOffset, b.byteLength));
}

describe('base64 of the native side', () => {
  it('reads what Node writes, for every padding and many sizes', () => {
    const sizes = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 31, 32, 33, 255, 256, 257, 1000, 1001, 1002, 65535, 65536, 65537, 1 << 20];
    for (const size of sizes) {
      const bytes = randomBytes(size, size + 1);
      const text = Buffer.from(bytes).toString('base64');
      expect(sameBytes(decodeBase64ByTable(text), bytes), `${size} bytes`).toBe(true);
      expect(sameBytes(decodeBase64(text), bytes), `${size} bytes`).toBe(true);
    }
    // Every value of a byte in each place of a group of three.
    const all = Uint8Array.from({ length: 256 * 3 }, (_, i) => (i * 85 + (i >> 8)) & 255);
    expect(decodeBase64ByTable(Buffer.from(all).toString('base64'))).toEqual(all);
  });

  it('refuses text that is not padded standard base64', () => {
    const cases: [string, string][] = [
      ['a length that is no multiple of four', 'QUJDQQ'],
      ['padding inside', 'QQ==QUJD'],
      ['three padding characters', 'Q==='],
      ['a character outside the alphabet', 'QU-D'],
      ['the URL alphabet', 'QU_D'],
      ['a line break', 'QUJD\nQUJD'],
      ['a character whose low byte is a letter', 'Q\u0141JD'],
      ['the same in the padded group', 'QUJD\u0141Q=='],
    ];
    for (const [what, text] of cases) expect(() => decodeBase64ByTable(text), what).toThrow(/base64/);
  });
});
