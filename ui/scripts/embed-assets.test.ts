import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
// @ts-expect-error: a plain Node script without type declarations
import { assetHash, contentType, decodePng, perfectHash } from './embed-assets.mjs';

describe('the asset table generator', () => {
  it.each([1, 2, 69, 1000])('finds a perfect hash for %i keys', (n) => {
    const keys = Array.from({ length: n }, (_, i) => Buffer.from(`/assets/chunk-${i}-${(i * 2654435761) % 1e8}.js`));
    const { displacements, slots } = perfectHash(keys);
    expect([...slots].sort((a, b) => a - b)).toEqual([...keys.keys()]);
    keys.forEach((key, i) => {
      const bucket = assetHash(key, 0) % displacements.length;
      expect(slots[assetHash(key, displacements[bucket]) % n]).toBe(i);
    });
  });

  it.each([
    ['/a.svg', '<svg/>', 'image/svg+xml'],
    ['/a.png', '\x89PNG\r\n\x1a\n', 'image/png'],
    ['/a.bin', '\x89PNG\r\n\x1a\n', 'image/png'],
    ['/a.woff2', 'wOF2....', 'font/woff2'],
    ['/a.woff', 'wOFF....', 'font/woff'],
    ['/a.js', 'export {}', 'text/javascript'],
    ['/a.css', 'a{}', 'text/css'],
    ['/index.html', '<!doctype html>', 'text/html'],
    ['/noext', 'x', 'text/plain'],
  ])('types %s', (key, content, type) => {
    expect(contentType(key, Buffer.from(content, 'latin1'))).toBe(type);
  });

  it('decodes the icon to RGBA pixels', () => {
    const { width, height, rgba } = decodePng(readFileSync(resolve(__dirname, '../src/assets/icon.png')));
    expect([width, height, rgba.length]).toEqual([128, 128, 128 * 128 * 4]);
    expect(rgba[(64 * 128 + 64) * 4 + 3]).toBe(255);
    expect(rgba[3]).toBe(0);
  });
});
