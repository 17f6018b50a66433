// Writes core/text/testdata/whatwg_cases.inc: what the WHATWG Encoding Standard's decoders and
// encoders give for every single-byte table, every two-byte sequence of the multi-byte
// encodings, their error paths and every encodable character, taken from an implementation
// independent of ICU (@exodus/bytes, which ships the standard's index files). The C++ tests of
// core/text compare the program's own decoders and encoders with it.
//
//   node ui/scripts/whatwg-cases.mjs            rewrites the file
//   node ui/scripts/whatwg-cases.mjs explain ENCODING decode LEAD | encode START COUNT
//                                               prints the outputs behind one hashed line
import { readFileSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

import { createMultibyteDecoder, createMultibyteEncoder } from '@exodus/bytes/multi-byte.js'
import { createSinglebyteDecoder } from '@exodus/bytes/single-byte.js'

const here = dirname(fileURLToPath(import.meta.url))
const target = join(here, '..', '..', 'core', 'text', 'testdata', 'whatwg_cases.inc')
const version = JSON.parse(readFileSync(join(here, '..', 'node_modules', '@exodus', 'bytes', 'package.json'), 'utf8')).version

export const singleByte = [
  'ibm866', 'iso-8859-2', 'iso-8859-3', 'iso-8859-4', 'iso-8859-5', 'iso-8859-6', 'iso-8859-7',
  'iso-8859-8', 'iso-8859-8-i', 'iso-8859-10', 'iso-8859-13', 'iso-8859-14', 'iso-8859-15',
  'iso-8859-16', 'koi8-r', 'koi8-u', 'macintosh', 'windows-874', 'windows-1250', 'windows-1251',
  'windows-1252', 'windows-1253', 'windows-1254', 'windows-1255', 'windows-1256', 'windows-1257',
  'windows-1258', 'x-mac-cyrillic',
]
// The stateless two-byte families; iso-2022-jp is checked by its own list of sequences.
export const multiByte = ['gbk', 'gb18030', 'big5', 'euc-jp', 'shift_jis', 'euc-kr']
const encoders = [...multiByte, 'iso-2022-jp']

const utf8 = new TextEncoder()
const hex = (bytes) => [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('')

// FNV-1a 64 over bytes, as the C++ test computes it.
function fnv(parts) {
  let h = 0xcbf29ce484222325n
  const mask = 0xffffffffffffffffn
  for (const part of parts) {
    for (const b of part) h = ((h ^ BigInt(b)) * 0x100000001b3n) & mask
  }
  return h
}

const decoders = new Map()
function decode(encoding, bytes) {
  if (!decoders.has(encoding)) decoders.set(encoding, createMultibyteDecoder(encoding, true))
  return decoders.get(encoding)(Uint8Array.from(bytes))
}

const encoderOf = new Map()
// The bytes of one character, or null where the encoder reports an error.
function encode(encoding, codePoint) {
  if (!encoderOf.has(encoding)) encoderOf.set(encoding, createMultibyteEncoder(encoding))
  try {
    return encoderOf.get(encoding)(String.fromCodePoint(codePoint))
  } catch {
    return null
  }
}

// Each output as its length and bytes (255 alone: no output), so the hash sees the boundaries.
const framed = (bytes) => (bytes === null ? [[255]] : [[bytes.length], bytes])

function pairOutputs(encoding, lead) {
  const out = []
  for (let trail = 0; trail < 256; trail++) out.push(utf8.encode(decode(encoding, [lead, trail])))
  return out
}

// Code points of one block, surrogates left out.
function blockPoints([start, count]) {
  const points = []
  for (let c = start; c < start + count; c++) if (c < 0xd800 || c > 0xdfff) points.push(c)
  return points
}
// Blocks [start, count]: the BMP, plane 2 (where Big5's and gb18030's astral characters live),
// and the starts of plane 1 and the last plane.
const blocks = [
  ...Array.from({ length: 64 }, (_, i) => [i * 1024, 1024]),
  [0x10000, 256],
  ...Array.from({ length: 16 }, (_, i) => [0x20000 + i * 4096, 4096]),
  [0x10ff00, 256],
]

function encodeOutputs(encoding, block) {
  return blockPoints(block).map((c) => encode(encoding, c))
}

// Sequences that walk the decoders' error paths beyond the pairs, each decoded alone: every
// byte at the end of the input, and longer sequences.
function errorSequences(encoding) {
  const list = []
  for (let lead = 0x80; lead < 0x100; lead++) list.push([lead])
  if (encoding === 'gb18030' || encoding === 'gbk') {
    for (const seq of [
      [0x81, 0x30], [0x81, 0x30, 0x81], [0x81, 0x30, 0x81, 0x30], [0x81, 0x30, 0x81, 0x41],
      [0x81, 0x30, 0x41], [0x81, 0x30, 0x41, 0x30], [0x84, 0x31, 0xa4, 0x39], [0x84, 0x31, 0xa5, 0x30],
      [0x90, 0x30, 0x81, 0x30], [0xe3, 0x32, 0x9a, 0x35], [0xe3, 0x32, 0x9a, 0x36], [0xfe, 0x39, 0xfe, 0x39],
      [0x82, 0x35, 0x8f, 0x33], [0x84, 0x30, 0x81, 0x30], [0x80], [0xff], [0xa6, 0xd9], [0xa8, 0xbc], [0xfe, 0x51],
    ]) list.push(seq)
  }
  if (encoding === 'euc-jp') {
    for (const seq of [[0x8e, 0xa1], [0x8e, 0xdf], [0x8e, 0xe0], [0x8f, 0xa1], [0x8f, 0xa2, 0xaf], [0x8f, 0xa2, 0x41], [0x8f, 0x41], [0x8c]]) list.push(seq)
  }
  return list
}

const iso2022 = [
  [0x1b, 0x24, 0x42, 0x30, 0x21, 0x1b, 0x28, 0x42, 0x41],
  [0x1b, 0x24, 0x40, 0x30, 0x21], [0x1b, 0x24, 0x42, 0x30], [0x1b, 0x24, 0x42, 0x30, 0x0a],
  [0x1b, 0x24, 0x42, 0x7f, 0x21], [0x1b, 0x24, 0x42, 0x21, 0x7f], [0x1b, 0x24, 0x42, 0x0a, 0x21],
  [0x1b, 0x28, 0x4a, 0x5c, 0x7e, 0x41], [0x1b, 0x28, 0x49, 0x21, 0x5f, 0x60], [0x1b, 0x28, 0x42],
  [0x1b, 0x28, 0x42, 0x1b, 0x28, 0x4a, 0x41], [0x1b, 0x24, 0x42, 0x1b, 0x28, 0x42],
  [0x1b], [0x1b, 0x24], [0x1b, 0x28], [0x1b, 0x41], [0x1b, 0x24, 0x41], [0x1b, 0x28, 0x41],
  [0x0e], [0x0f], [0x80], [0xa1], [0x41, 0x0e, 0x42], [0x1b, 0x28, 0x49, 0x0a, 0x21],
  [0x1b, 0x28, 0x4a, 0x0e], [0x1b, 0x24, 0x42, 0x30, 0x21, 0x30, 0x22, 0x1b, 0x28, 0x42],
]

function explain(encoding, kind, at, count) {
  const n = Number.parseInt(at, 16)
  if (kind === 'decode') {
    pairOutputs(encoding, n).forEach((o, trail) => console.log(hex([n, trail]), hex(o)))
  } else {
    const block = [n, Number.parseInt(count, 16)]
    const points = blockPoints(block)
    encodeOutputs(encoding, block).forEach((o, i) => console.log(points[i].toString(16), o === null ? '!' : hex(o)))
  }
}

function cString(bytes) {
  return `"${hex(bytes)}"`
}

function generate() {
  const lines = [
    `// Generated by ui/scripts/whatwg-cases.mjs from @exodus/bytes ${version}; do not edit.`,
    '// The standard\'s outputs, UTF-8 and bytes written as hexadecimal.',
    '',
    '// Each single-byte encoding: the code point of every byte from 0x80 on, U+FFFD where the table',
    '// has none; the bytes below 0x80 are ASCII in every one of them.',
    'const WhatwgSingleByte kWhatwgSingleByte[] = {',
  ]
  for (const encoding of singleByte) {
    const decodeOne = createSinglebyteDecoder(encoding, true)
    const points = []
    for (let b = 0; b < 128; b++) if (decodeOne(Uint8Array.of(b)) !== String.fromCharCode(b)) throw new Error(`${encoding} ${b}`)
    for (let b = 128; b < 256; b++) points.push('0x' + decodeOne(Uint8Array.of(b)).codePointAt(0).toString(16))
    lines.push(`    {"${encoding}", {${points.join(', ')}}},`)
  }
  lines.push('};', '', '// Sequences through the multi-byte decoders\' error paths: encoding, bytes, UTF-8 output.')
  lines.push('const WhatwgDecode kWhatwgDecode[] = {')
  for (const encoding of multiByte) {
    for (const seq of errorSequences(encoding)) lines.push(`    {"${encoding}", ${cString(seq)}, ${cString(utf8.encode(decode(encoding, seq)))}},`)
  }
  for (const seq of iso2022) lines.push(`    {"iso-2022-jp", ${cString(seq)}, ${cString(utf8.encode(decode('iso-2022-jp', seq)))}},`)
  lines.push('};', '')
  lines.push('// Every two-byte sequence [lead, trail], trail 0x00-0xFF, each decoded alone: FNV-1a 64 of')
  lines.push('// the outputs, each framed by its length.')
  lines.push('const WhatwgHash kWhatwgPairs[] = {')
  for (const encoding of multiByte) {
    for (let lead = 0x80; lead < 0x100; lead++) {
      const h = fnv(pairOutputs(encoding, lead).flatMap((o) => framed(o)))
      lines.push(`    {"${encoding}", 0x${lead.toString(16)}, 0x${h.toString(16)}ULL},`)
    }
  }
  lines.push('};', '')
  lines.push('// Every character of a block {start, count} (surrogates left out), each encoded alone: FNV-1a 64 of')
  lines.push('// the bytes framed by their length, 255 alone for a character the encoding cannot hold.')
  lines.push('const WhatwgBlockHash kWhatwgEncode[] = {')
  for (const encoding of encoders) {
    for (const block of blocks) {
      const h = fnv(encodeOutputs(encoding, block).flatMap((o) => framed(o)))
      lines.push(`    {"${encoding}", 0x${block[0].toString(16)}, 0x${block[1].toString(16)}, 0x${h.toString(16)}ULL},`)
    }
  }
  lines.push('};', '')
  writeFileSync(target, lines.join('\n'))
}

// Run as a program (the index generator imports the encoding list only).
if (process.argv[1] === fileURLToPath(import.meta.url)) {
  if (process.argv[2] === 'explain') explain(...process.argv.slice(3))
  else generate()
}
