#!/usr/bin/env node
// Draws the application icon (128 by 128, RGBA) into src/assets/icon.png: a dark rounded square
// with a "U" in the accent colour. Run by hand when the design changes; the PNG is committed.

import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

const SIZE = 128;

function crc32(bytes) {
  let c = ~0;
  for (const b of bytes) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}

function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, 'ascii');
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

// Coverage of a pixel by a shape given as a signed distance (negative inside), antialiased.
const cover = (distance) => Math.min(1, Math.max(0, 0.5 - distance));

function roundedSquare(x, y) {
  const half = SIZE / 2 - 4;
  const radius = 26;
  const qx = Math.abs(x - SIZE / 2) - (half - radius);
  const qy = Math.abs(y - SIZE / 2) - (half - radius);
  return Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - radius;
}

function letterU(x, y) {
  const [left, right, top, bottom, stroke] = [40, 88, 34, 74, 9];
  const cx = (left + right) / 2;
  const r = (right - left) / 2;
  let d;
  if (y < bottom) d = Math.hypot(Math.min(Math.abs(x - left), Math.abs(x - right)), Math.max(0, top - y));
  else d = Math.abs(Math.hypot(x - cx, y - bottom) - r);
  return d - stroke;
}

const raw = Buffer.alloc(SIZE * (SIZE * 4 + 1));
for (let y = 0; y < SIZE; y++) {
  raw[y * (SIZE * 4 + 1)] = 0; // filter: none
  for (let x = 0; x < SIZE; x++) {
    const px = x + 0.5;
    const py = y + 0.5;
    const square = cover(roundedSquare(px, py));
    const u = cover(letterU(px, py));
    const background = [0x2b, 0x2d, 0x30];
    const accent = [0x4a, 0x9e, 0xff];
    const rgb = background.map((b, i) => Math.round(b + (accent[i] - b) * u));
    raw.set([...rgb, Math.round(255 * square)], y * (SIZE * 4 + 1) + 1 + x * 4);
  }
}

const header = Buffer.alloc(13);
header.writeUInt32BE(SIZE, 0);
header.writeUInt32BE(SIZE, 4);
header.set([8, 6, 0, 0, 0], 8); // 8 bits, RGBA, deflate, no filter set, no interlace
const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk('IHDR', header),
  chunk('IDAT', deflateSync(raw, { level: 9 })),
  chunk('IEND', Buffer.alloc(0)),
]);
writeFileSync(new URL('../src/assets/icon.png', import.meta.url), png);
