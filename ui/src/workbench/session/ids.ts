// Names the hot-exit files and windows are kept under.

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
