#!/usr/bin/env node
// Turns a built front end into a C++ source file: every file brotli-compressed under its key
// ("/index.html", "/assets/<name>"), a perfect-hash index over the keys, each file's content
// type, and the policy sources (SHA-256 hashes) of the script modules.
//
//   node embed-assets.mjs --out <file.cpp> --name <function> [--dir <folder>] [--icon <png>]
//
// Without --dir the table is empty (builds that carry no front end). --icon adds the default
// window icon, decoded here into RGBA pixels and kept brotli-compressed.
//
// The index is hash-and-displace: a key's bucket is hash(key, 0) % buckets, and its slot is
// hash(key, displacement[bucket]) % count. shell/assets/embedded.cpp computes the same hash.

import { createHash } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join, relative, sep } from 'node:path';
import { pathToFileURL } from 'node:url';
import { promisify } from 'node:util';
import { brotliCompress, constants, inflateSync } from 'node:zlib';

// On zlib's worker threads: the files are compressed side by side, each on its own core.
const compress = promisify(brotliCompress);

function args() {
  const out = {};
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i += 2) out[argv[i].replace(/^--/, '')] = argv[i + 1];
  if (!out.out || !out.name) throw new Error('usage: embed-assets.mjs --out <file.cpp> --name <function> [--dir <folder>]');
  return out;
}

function walk(dir) {
  const files = [];
  for (const name of readdirSync(dir).sort()) {
    const full = join(dir, name);
    if (statSync(full).isDirectory()) files.push(...walk(full));
    else files.push(full);
  }
  return files;
}

// FNV-1a over the UTF-8 bytes, started from the seed, then the 32-bit finaliser of murmur3.
export function assetHash(bytes, seed) {
  let h = (0x811c9dc5 ^ seed) >>> 0;
  for (const b of bytes) h = Math.imul(h ^ b, 0x01000193) >>> 0;
  h ^= h >>> 16;
  h = Math.imul(h, 0x85ebca6b) >>> 0;
  h ^= h >>> 13;
  h = Math.imul(h, 0xc2b2ae35) >>> 0;
  h ^= h >>> 16;
  return h >>> 0;
}

export function perfectHash(keys) {
  const count = keys.length;
  const buckets = Math.max(1, Math.ceil(count / 3));
  const members = Array.from({ length: buckets }, () => []);
  keys.forEach((key, i) => members[assetHash(key, 0) % buckets].push(i));
  const order = [...members.keys()].sort((a, b) => members[b].length - members[a].length);
  const displacements = new Array(buckets).fill(0);
  const slots = new Array(count).fill(-1);
  for (const b of order) {
    if (members[b].length === 0) continue;
    for (let d = 1; ; d++) {
      if (d > 10_000_000) throw new Error('no perfect hash found');
      const wanted = members[b].map((i) => assetHash(keys[i], d) % count);
      if (new Set(wanted).size !== wanted.length || wanted.some((s) => slots[s] !== -1)) continue;
      wanted.forEach((s, j) => (slots[s] = members[b][j]));
      displacements[b] = d;
      break;
    }
  }
  return { displacements, slots };
}

const EXTENSION_TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.mjs': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.json': 'application/json',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
  '.ico': 'image/x-icon',
  '.txt': 'text/plain',
  '.wasm': 'application/wasm',
};

const SIGNATURES = [
  [[0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], 'image/png'],
  [[0x77, 0x4f, 0x46, 0x32], 'font/woff2'],
  [[0x77, 0x4f, 0x46, 0x46], 'font/woff'],
  [[0xff, 0xd8, 0xff], 'image/jpeg'],
  [[0x47, 0x49, 0x46, 0x38], 'image/gif'],
  [[0x00, 0x00, 0x01, 0x00], 'image/x-icon'],
  [[0x00, 0x61, 0x73, 0x6d], 'application/wasm'],
];

// SVG by its extension; anything else by its signature first, then by its extension.
export function contentType(key, bytes) {
  const dot = key.lastIndexOf('.');
  const extension = dot >= 0 ? key.slice(dot).toLowerCase() : '';
  if (extension === '.svg') return EXTENSION_TYPES['.svg'];
  for (const [signature, type] of SIGNATURES)
    if (signature.every((b, i) => bytes[i] === b)) return type;
  return EXTENSION_TYPES[extension] ?? 'text/plain';
}

// RGBA pixels of an 8-bit, non-interlaced RGB or RGBA PNG (the icon is drawn in that form).
export function decodePng(png) {
  if (png.readUInt32BE(0) !== 0x89504e47) throw new Error('icon: not a PNG');
  let width = 0, height = 0, type = 0;
  const data = [];
  for (let at = 8; at < png.length; ) {
    const length = png.readUInt32BE(at);
    const kind = png.toString('ascii', at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + length);
    if (kind === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      type = body[9];
      if (body[8] !== 8 || (type !== 2 && type !== 6) || body[12] !== 0)
        throw new Error('icon: only 8-bit RGB or RGBA PNGs without interlacing are read');
    } else if (kind === 'IDAT') data.push(body);
    at += 12 + length;
  }
  const channels = type === 6 ? 4 : 3;
  const stride = width * channels;
  const raw = inflateSync(Buffer.concat(data));
  const rows = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    for (let i = 0; i < stride; i++) {
      const x = raw[y * (stride + 1) + 1 + i];
      const a = i >= channels ? rows[y * stride + i - channels] : 0;
      const b = y > 0 ? rows[(y - 1) * stride + i] : 0;
      const c = i >= channels && y > 0 ? rows[(y - 1) * stride + i - channels] : 0;
      const p = a + b - c;
      const [pa, pb, pc] = [Math.abs(p - a), Math.abs(p - b), Math.abs(p - c)];
      const paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      const predicted = [0, a, b, (a + b) >> 1, paeth][filter];
      if (predicted === undefined) throw new Error('icon: bad PNG filter');
      rows[y * stride + i] = (x + predicted) & 0xff;
    }
  }
  if (channels === 4) return { width, height, rgba: rows };
  const rgba = Buffer.alloc(width * height * 4);
  for (let i = 0; i < width * height; i++) rgba.set([...rows.subarray(i * 3, i * 3 + 3), 255], i * 4);
  return { width, height, rgba };
}

function cString(bytes) {
  // Printable ASCII stays as it is; everything else is a three-digit octal escape, which no
  // following character can extend.
  let out = '';
  let line = '';
  for (const b of bytes) {
    line += b >= 0x20 && b < 0x7f && b !== 0x22 && b !== 0x5c && b !== 0x3f ? String.fromCharCode(b) : '\\' + b.toString(8).padStart(3, '0');
    if (line.length >= 96) {
      out += `    "${line}"\n`;
      line = '';
    }
  }
  if (line || !out) out += `    "${line}"\n`;
  return out;
}

// Quality 10: the files come out 2% larger than at the highest, 11, which took two and a half
// times as long, the longest step of a build whose objects all come from the compiler cache.
function brotli(bytes) {
  return compress(bytes, {
    params: { [constants.BROTLI_PARAM_QUALITY]: 10, [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length },
  });
}

async function generate({ dir, name, icon }) {
  const files = dir ? walk(dir) : [];
  const entries = await Promise.all(files.map(async (file) => {
    const key = '/' + relative(dir, file).split(sep).join('/');
    const bytes = readFileSync(file);
    const compressed = await brotli(bytes);
    const type = contentType(key, bytes);
    const hash = /\.m?js$/.test(key) ? `'sha256-${createHash('sha256').update(bytes).digest('base64')}'` : null;
    return { key, bytes, compressed, type, hash };
  }));
  const keys = entries.map((e) => Buffer.from(e.key, 'utf8'));
  const { displacements, slots } = perfectHash(keys);
  const hashes = entries.filter((e) => e.hash).map((e) => e.hash).join(' ');

  let cpp = `// Generated by ui/scripts/embed-assets.mjs from the built front end. Do not edit.\n`;
  cpp += `#include "shell/assets/embedded.hpp"\n\nnamespace uvo {\nnamespace {\n\n`;
  entries.forEach((e, i) => {
    cpp += `// ${e.key}: ${e.bytes.length} bytes, ${e.compressed.length} compressed\n`;
    cpp += `constexpr char kData${i}[] =\n${cString(e.compressed).trimEnd()};\n\n`;
  });
  cpp += `constexpr EmbeddedAsset kEntries[] = {\n`;
  for (const slot of slots) {
    const e = entries[slot];
    cpp += `    {${JSON.stringify(e.key)}, ${JSON.stringify(e.type)}, {kData${slot}, ${e.compressed.length}}, ${e.bytes.length}},\n`;
  }
  if (entries.length === 0) cpp += `    {},\n`;
  cpp += `};\n\nconstexpr uint32_t kDisplacements[] = {${displacements.join(', ')}};\n\n`;
  let iconField = '{}';
  if (icon) {
    const { width, height, rgba } = decodePng(readFileSync(icon));
    cpp += `// the default window icon, ${width} by ${height} RGBA pixels\n`;
    cpp += `constexpr char kIcon[] =\n${cString(await brotli(rgba)).trimEnd()};\n\n`;
    iconField = `{${width}, ${height}, {kIcon, sizeof kIcon - 1}}`;
  }
  cpp += `}  // namespace\n\n`;
  cpp += `const EmbeddedTable& ${name}() {\n`;
  cpp += `  static const EmbeddedTable table{kEntries, ${entries.length}, kDisplacements, ${displacements.length},\n`;
  cpp += `                                   ${JSON.stringify(hashes)}, ${iconField}};\n  return table;\n}\n\n}  // namespace uvo\n`;
  return cpp;
}

async function main() {
  const options = args();
  const text = await generate(options);
  mkdirSync(dirname(options.out), { recursive: true });
  let previous = null;
  try {
    previous = readFileSync(options.out, 'utf8');
  } catch {}
  // Unchanged output keeps its time stamp, so nothing recompiles for nothing.
  if (previous !== text) writeFileSync(options.out, text);
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) await main();
