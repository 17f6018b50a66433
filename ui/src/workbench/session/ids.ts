// Names the hot-exit files and windows are kept under.
import type { Text } from '@codemirror/state'

// Buffer ids are "b", undo-history ids "h", then the time in base 36 and six random base-36
// characters, so the two never name the same folder.
export function newBufferId(letter: 'b' | 'h'): string {
  let random = ''
  const bytes = new Uint8Array(6)
  crypto.getRandomValues(bytes)
  for (const byte of bytes) random += (byte % 36).toString(36)
  return letter + Date.now().toString(36) + random
}

// 32-bit FNV-1a over the UTF-16 code units of a text.
export function fnv1a(text: string): number {
  let hash = 2166136261
  for (let i = 0; i < text.length; i++) {
    hash ^= text.charCodeAt(i)
    hash = Math.imul(hash, 16777619) >>> 0
  }
  return hash >>> 0
}

// The window key of a project: "p-" and the hash of its path in hexadecimal. Paths here are
// case-sensitive, so /Work/Site and /work/site are two projects with two windows.
export function projectWindowKey(projectPath: string): string {
  return 'p-' + fnv1a(projectPath).toString(16)
}

// The key of a window opened empty.
export function emptyWindowKey(now = Date.now()): string {
  return 'n-' + now.toString(36)
}

// The fingerprint an undo history is tied to: the text with its line ends as single line feeds.
// Two independent 32-bit hashes and the length make an accidental match practically impossible.
export function textFingerprint(text: string): string {
  const normal = text.includes('\r') ? text.replace(/\r\n?/g, '\n') : text
  let a = 2166136261
  let b = 0x9e3779b9
  for (let i = 0; i < normal.length; i++) {
    const c = normal.charCodeAt(i)
    a = Math.imul(a ^ c, 16777619)
    b = Math.imul(b ^ c, 0x85ebca6b)
    b ^= b >>> 13
  }
  return `${normal.length}-${(a >>> 0).toString(16)}-${(b >>> 0).toString(16)}`
}

// The fingerprint of an undo history's text from the second format on: a pair of polynomial
// hashes, which join (the hash of a + b follows from those of a and b and b's length), so the
// editor's text tree is hashed once and after an edit only the nodes the edit replaced are hashed
// again. The same text gives the same fingerprint whatever shape its tree has.
const P1 = 67108859
const P2 = 67108837
const B1 = 65599
const B2 = 131071
const NEWLINE = 10

type Pair = readonly [number, number]

// Products stay below 2^52, so plain doubles multiply exactly.
const mulMod = (a: number, b: number, p: number) => (a * b) % p

function powMod(base: number, exponent: number, p: number): number {
  let result = 1
  let square = base
  for (let e = exponent; e > 0; e = Math.floor(e / 2)) {
    if (e % 2) result = mulMod(result, square, p)
    square = mulMod(square, square, p)
  }
  return result
}

function hashString(text: string): Pair {
  let a = 0
  let b = 0
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i)
    a = (a * B1 + c) % P1
    b = (b * B2 + c) % P2
  }
  return [a, b]
}

// The hash of `left` followed by a line feed and a text of `length` units hashing to `right`.
function joinLine(left: Pair, right: Pair, length: number): Pair {
  const a = (mulMod((left[0] * B1 + NEWLINE) % P1, powMod(B1, length, P1), P1) + right[0]) % P1
  const b = (mulMod((left[1] * B2 + NEWLINE) % P2, powMod(B2, length, P2), P2) + right[1]) % P2
  return [a, b]
}

const formatFingerprint = (length: number, hash: Pair) => `${length}-${hash[0].toString(16)}-${hash[1].toString(16)}`

// Editor texts are immutable and share their unchanged nodes, so a node's hash is kept with it.
const nodeHashes = new WeakMap<Text, Pair>()

function hashNode(text: Text): Pair {
  const known = nodeHashes.get(text)
  if (known) return known
  const children = text.children
  let hash: Pair
  if (!children) hash = hashString(text.sliceString(0))
  else {
    hash = hashNode(children[0])
    for (let i = 1; i < children.length; i++) hash = joinLine(hash, hashNode(children[i]), children[i].length)
  }
  nodeHashes.set(text, hash)
  return hash
}

/** The fingerprint of an editor text; after an edit it costs about the edit's share of the tree. */
export function treeFingerprint(text: Text): string {
  return formatFingerprint(text.length, hashNode(text))
}

/** The same fingerprint for a text as a string (line ends made single line feeds first). */
export function stringFingerprint(text: string): string {
  const normal = text.includes('\r') ? text.replace(/\r\n?/g, '\n') : text
  return formatFingerprint(normal.length, hashString(normal))
}
