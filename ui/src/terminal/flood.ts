// Output on its way into the emulator, and what of a flood need never be parsed.
//
// A terminal keeps only its screen and scrollback rows. Under a flood of plain text (a `cat` of a
// large file) most of what arrives would scroll out of the scrollback before anyone could see it,
// yet parsing it is most of the page's work. So output waits here while the emulator is busy, and
// where the waiting text is plain (printable characters, CR, LF and tab only) and followed by more
// lines than the emulator keeps, the part of it between its first line end and a line end that many
// lines before its end is dropped: every row of that part, and every row it would have pushed out,
// would have left the scrollback anyway. Dropping needs the emulator at rest on the normal screen:
// nothing of an escape sequence half read, the scrolling region the whole screen. What stays of the
// first line completes whatever character the last piece cut, and the tail's own first line, whose
// rows may start wherever that left the cursor, scrolls out too. The end state (rows, wrapping,
// cursor, attributes) is the one the whole text gives.
//
// Waiting plain text is acknowledged as it arrives, within bounds, so the back end reads on while
// the emulator parses; everything else is acknowledged once parsed, which keeps the back end's
// window (and how long a Ctrl+C takes to show) as it was. Under a flood of plain text (as much
// waiting, or come since the output last paused, as FLOOD_BYTES) the emulator parses only a budget
// of it every FLOOD_STEP_MS (the screen still moves) and the rest waits, so that what comes after
// can make it droppable: an emulator that could keep up would parse it all, and on a busy machine
// that work slows the program writing it. Once the output pauses, what is left after a last drop
// is parsed at once.
import type { Terminal } from '@xterm/xterm'

/** What the feed needs of an emulator. */
export interface Emulator {
  write(piece: Uint8Array, parsed: () => void): void
  /** The screen's rows and the scrollback's. */
  rows(): number
  scrollback(): number
  /** Whether text written now starts in the ground state on the normal screen, scrolling it whole. */
  atRest(): boolean
}

export const WRITE_PIECE = 64 * 1024
// Acknowledgements go a quarter of the back end's 1 MiB window at a time (or all of it once the
// emulator has caught up): each is a socket send from the page's main thread.
export const ACK_STEP = 256 * 1024
// Pieces in the emulator at once: the next is there when one is parsed, in the same parsing slice.
const AHEAD = 2
// Plain text acknowledged before it is parsed, at most.
const HOLD_BYTES = 8 * 1024 * 1024
// Plain text past this much, waiting or come since the output last paused: a flood.
const FLOOD_BYTES = 256 * 1024
// Behind a flood, the emulator parses FLOOD_BUDGET bytes every FLOOD_STEP_MS ...
const FLOOD_BUDGET = 256 * 1024
const FLOOD_STEP_MS = 100
// ... and all that is left once no output came for QUIET_MS, as seen by a timer that ran on time
// (at most LATE_QUIETS times in a row it is asked again).
const QUIET_MS = 10
const LATE_QUIETS = 3
// The screen is taken to have at least this many rows when a drop is made.
const MIN_ROWS = 300
// Behind a flood, a drop is worth it once this many lines past what the emulator keeps wait.
const FLOOD_DROP_LINES = 256

interface Piece {
  bytes: Uint8Array
  plain: boolean
  lines: number
  // Acknowledged already, or not the back end's to acknowledge (a note, output of an ended run).
  acked: boolean
}

/** Whether the bytes are plain text, and their line feeds (counted only when plain). */
export function scanPlain(bytes: Uint8Array): { plain: boolean; lines: number } {
  // Every byte of a flood passes here, so printable ASCII is passed four bytes at a time; a word
  // with anything else in it (a line end, UTF-8, a control) is looked at byte by byte.
  let lines = 0
  const bytewise = (from: number, to: number): boolean => {
    for (let i = from; i < to; i++) {
      if (!plainByte(bytes, i)) return false
      if (bytes[i] === 0x0a) lines++
    }
    return true
  }
  const start = (4 - (bytes.byteOffset & 3)) & 3
  if (bytes.length < start + 4) return bytewise(0, bytes.length) ? { plain: true, lines } : NOT_PLAIN
  const words = new Int32Array(bytes.buffer, bytes.byteOffset + start, (bytes.length - start) >> 2)
  if (!bytewise(0, start)) return NOT_PLAIN
  for (let w = 0; w < words.length; w++) {
    const word = words[w]!
    // No byte at 0x80 or above, none below 0x20, none equal to 0x7f.
    if (((word | ((word - 0x20202020) & ~word) | ((word ^ 0x7f7f7f7f) - 0x01010101)) & 0x80808080) === 0) continue
    if (!bytewise(start + 4 * w, start + 4 * w + 4)) return NOT_PLAIN
  }
  if (!bytewise(start + 4 * words.length, bytes.length)) return NOT_PLAIN
  return { plain: true, lines }
}

const NOT_PLAIN = Object.freeze({ plain: false, lines: 0 })

// Whether the byte at `i` may be in plain text: printable, CR, LF, tab, or UTF-8 other than the
// C1 controls (C2 80..C2 9F; a C2 at the end may start one).
function plainByte(bytes: Uint8Array, i: number): boolean {
  const b = bytes[i]!
  if (b >= 0x20) {
    if (b < 0x7f) return true
    if (b === 0x7f) return false
    if (b === 0xc2) {
      const next = i + 1 < bytes.length ? bytes[i + 1]! : 0x80
      return next < 0x80 || next > 0x9f
    }
    return true
  }
  return b === 0x0a || b === 0x0d || b === 0x09
}

export class OutputFeed {
  private held: Piece[] = []
  private heldBytes = 0
  private heldLines = 0
  private mixedHeld = 0
  private inEmulator = 0
  private toAck = 0
  private feeding = false
  private closed = false
  private dropped = 0
  private inEmulatorPieces = new Set<Piece>()
  // What the emulator may still parse of a flood before the next step.
  private budget = FLOOD_BUDGET
  // The output paused behind a flood: what waits is parsed without a budget until none is left
  // or a new flood has come.
  private draining = false
  // Whether the emulator was behind a flood since it last caught up, and whether it was at rest
  // when last seen with nothing to parse.
  private flooding = false
  // Plain text that came since the output last paused.
  private streak = 0
  // Waiting plain pieces not acknowledged yet: while there are any, the back end's window fills
  // with them and what waits may never grow droppable, so the flood is not paced.
  private unackedPlain = 0
  // A drop found nothing to cut (line feeds without returns): none is tried, and nothing paced,
  // until the emulator catches up or the output pauses.
  private undroppable = false
  private resting = false
  // The timers of the next step and of the pause that ends a flood.
  private stepTimer: ReturnType<typeof setTimeout> | null = null
  private quietTimer: ReturnType<typeof setTimeout> | null = null
  private lateQuiets = 0

  constructor(
    private readonly emulator: Emulator,
    private readonly acknowledge: (bytes: number) => void,
  ) {}

  /** Bytes dropped so far. */
  get droppedBytes(): number {
    return this.dropped
  }

  /** Pieces handed to the emulator and not yet parsed, and pieces waiting. */
  get pending(): number {
    return this.inEmulator + this.held.length
  }

  push(bytes: Uint8Array): void {
    if (this.closed) return
    for (let at = 0; at < bytes.length; at += WRITE_PIECE) {
      const part = bytes.subarray(at, Math.min(bytes.length, at + WRITE_PIECE))
      const { plain, lines } = scanPlain(part)
      const piece: Piece = { bytes: part, plain, lines, acked: false }
      if (plain && this.mayDrop(part.length, lines)) {
        piece.acked = true
        this.count(part.length)
      }
      this.held.push(piece)
      if (plain && !piece.acked) this.unackedPlain++
      this.heldBytes += part.length
      if (plain) this.heldLines += lines
      else this.mixedHeld++
      this.streak = plain ? this.streak + part.length : 0
    }
    this.waitForQuiet()
    this.feed()
  }

  // A pause of the output is QUIET_MS without a push, seen by a timer that ran on time: one that
  // ran late ran after a busy spell of this thread, behind which more output may be waiting.
  private waitForQuiet(late = false): void {
    if (this.quietTimer !== null) clearTimeout(this.quietTimer)
    this.lateQuiets = late ? this.lateQuiets + 1 : 0
    const due = performance.now() + QUIET_MS
    this.quietTimer = setTimeout(() => {
      this.quietTimer = null
      if (performance.now() - due > QUIET_MS / 2 && this.lateQuiets < LATE_QUIETS) return this.waitForQuiet(true)
      this.streak = 0
      // The flood paused: what is left (after a drop) is parsed now, and a new one starts afresh.
      this.draining = true
      this.undroppable = false
      this.budget = FLOOD_BUDGET
      this.feed()
    }, QUIET_MS)
  }

  /** The program's own text, shown after the output before it; never acknowledged, never dropped. */
  note(text: string): void {
    if (this.closed) return
    const bytes = new TextEncoder().encode(text)
    this.held.push({ bytes, plain: false, lines: 0, acked: true })
    this.heldBytes += bytes.length
    this.mixedHeld++
    this.feed()
  }

  /** The run whose output this is ended: what of it is still here is shown, not acknowledged. */
  forgetAcks(): void {
    for (const piece of this.held) piece.acked = true
    for (const piece of this.inEmulatorPieces) piece.acked = true
    this.toAck = 0
    this.unackedPlain = 0
  }

  /** Stops: nothing more is written or acknowledged. */
  close(): void {
    this.closed = true
    this.held = []
    this.unackedPlain = 0
    if (this.stepTimer !== null) clearTimeout(this.stepTimer)
    if (this.quietTimer !== null) clearTimeout(this.quietTimer)
    this.stepTimer = this.quietTimer = null
  }

  // Whether text coming now may be acknowledged before it is parsed: it is plain, like all that
  // waits, the emulator was at rest when last seen, and the lines it keeps fit in what may be held
  // at the length of the lines so far (long lines or a very long scrollback are never dropped).
  private mayDrop(bytes: number, lines: number): boolean {
    if (this.mixedHeld || !this.resting || this.heldBytes + bytes > HOLD_BYTES) return false
    const held = this.heldBytes + bytes
    const heldLines = this.heldLines + lines
    const limit = this.keep() + this.slack()
    return heldLines < 3 * limit && held * limit <= HOLD_BYTES * Math.max(1, heldLines)
  }

  // Line feeds the tail after a drop must hold: enough to push out the whole scrollback and, twice,
  // the screen (after a cursor moved up the first feeds only move it down, over rows whose old text
  // the tail's lines do not all cover), for a screen of at least MIN_ROWS rows (it may grow while
  // text waits, and a grown screen shows rows that were in the scrollback).
  private keep(): number {
    return this.emulator.scrollback() + 2 * Math.max(this.emulator.rows(), MIN_ROWS) + 2
  }

  // Dropping is worth a pause of the emulator once this many lines more than it keeps wait.
  private slack(): number {
    return Math.max(1000, this.keep() >> 1)
  }

  private plainPrefixLines(): number {
    if (!this.mixedHeld) return this.heldLines
    let lines = 0
    for (const piece of this.held) {
      if (!piece.plain) break
      lines += piece.lines
    }
    return lines
  }

  private feed(): void {
    if (this.feeding) return
    this.feeding = true
    try {
      while (!this.closed && this.inEmulator < AHEAD && this.held.length) {
        const keep = this.keep()
        if (!this.inEmulator) this.resting = this.emulator.atRest()
        if (!this.mixedHeld && Math.max(this.heldBytes, this.streak) > FLOOD_BYTES) this.flooding = true
        // Paced only where what waits can be dropped.
        const paced = this.flooding && !this.draining && !this.mixedHeld && this.resting && !this.undroppable &&
          !this.unackedPlain
        // Behind a flood, what is droppable goes before the emulator parses on; otherwise a drop
        // waits until it is worth a pause of the emulator.
        if (!this.undroppable && this.plainPrefixLines() >= keep + (paced ? FLOOD_DROP_LINES : this.slack())) {
          // What the emulator is parsing decides whether it will be at rest: wait for it.
          if (this.inEmulator) return
          if (this.resting && !this.drop()) this.undroppable = true
        }
        if (this.draining && (this.streak > FLOOD_BYTES || this.plainPrefixLines() >= 2 * keep)) this.draining = false
        if (paced) {
          if (this.budget <= 0) {
            this.stepLater()
            return
          }
          this.budget -= this.held[0]!.bytes.length
        }
        const piece = this.held.shift()!
        this.heldBytes -= piece.bytes.length
        if (piece.plain) this.heldLines -= piece.lines
        else this.mixedHeld--
        if (piece.plain && !piece.acked) this.unackedPlain--
        this.inEmulator++
        this.inEmulatorPieces.add(piece)
        try {
          this.emulator.write(piece.bytes, () => this.parsed(piece))
        } catch {
          // A disposed emulator takes nothing more.
          this.close()
        }
      }
      if (!this.held.length) {
        // Caught up: whether a flood goes on is seen afresh (its budget runs on until its step).
        this.flooding = this.draining = this.undroppable = false
      }
    } finally {
      this.feeding = false
    }
  }

  private stepLater(): void {
    if (this.stepTimer !== null) return
    this.stepTimer = setTimeout(() => {
      this.stepTimer = null
      this.budget = FLOOD_BUDGET
      this.feed()
    }, FLOOD_STEP_MS)
  }

  private parsed(piece: Piece): void {
    if (this.closed) return
    this.inEmulator--
    this.inEmulatorPieces.delete(piece)
    if (!piece.acked) this.count(piece.bytes.length)
    this.feed()
    if (!this.pending) this.flush()
  }

  private count(bytes: number): void {
    this.toAck += bytes
    if (this.toAck >= ACK_STEP) this.flush()
  }

  private flush(): void {
    if (!this.toAck) return
    const bytes = this.toAck
    this.toAck = 0
    this.acknowledge(bytes)
  }

  // Drops the plain text from just after its first line feed to just after the line feed that has
  // `keep` more after it within the plain text; false when there is no such cut.
  private drop(): boolean {
    const held = this.held
    let plainEnd = 0
    while (plainEnd < held.length && held[plainEnd]!.plain) plainEnd++
    // Cuts are made only after a CR LF: there the cursor is at the start of a row whatever came
    // before (after a bare LF its column is where the line before ended).
    const afterReturn = (piece: number, lf: number): boolean =>
      lf > 0 ? held[piece]!.bytes[lf - 1] === 0x0d : piece > 0 && held[piece - 1]!.bytes[held[piece - 1]!.bytes.length - 1] === 0x0d
    // The first CR LF: what is before it stays, and completes whatever the last parsed piece cut.
    let first = 0
    let from = -1
    for (; first < plainEnd && from < 0; first++) {
      const bytes = held[first]!.bytes
      for (let lf = bytes.indexOf(0x0a); lf >= 0; lf = bytes.indexOf(0x0a, lf + 1)) {
        if (afterReturn(first, lf)) {
          from = lf + 1
          break
        }
      }
    }
    first--
    if (from < 0) return false
    // The last CR LF with at least `keep` line feeds after it: the tail after it holds them.
    let want = this.keep() + 1
    let last = plainEnd - 1
    while (last >= first && held[last]!.lines < want) want -= held[last--]!.lines
    if (last < first) return false
    let at = held[last]!.bytes.length
    for (; want > 0; want--) at = held[last]!.bytes.lastIndexOf(0x0a, at - 1)
    while (!afterReturn(last, at)) {
      const earlier = at > 0 ? held[last]!.bytes.lastIndexOf(0x0a, at - 1) : -1
      if (earlier >= 0) {
        at = earlier
        continue
      }
      if (--last < first) return false
      at = held[last]!.bytes.lastIndexOf(0x0a)
      while (at < 0 && --last >= first) at = held[last]!.bytes.lastIndexOf(0x0a)
      if (last < first) return false
    }
    const to = at + 1
    if (last === first && to <= from) return false

    const dropPart = (piece: Piece, start: number, end: number): void => {
      const length = end - start
      if (length <= 0) return
      this.dropped += length
      this.heldBytes -= length
      if (!piece.acked) this.count(length)
    }
    const head = held[first]!
    const tail = held[last]!
    const linesIn = (piece: Uint8Array) => {
      let n = 0
      for (let i = piece.indexOf(0x0a); i >= 0; i = piece.indexOf(0x0a, i + 1)) n++
      return n
    }
    const kept: Piece[] = held.slice(0, first)
    if (first === last) {
      dropPart(head, from, to)
      const joined = new Uint8Array(from + head.bytes.length - to)
      joined.set(head.bytes.subarray(0, from))
      joined.set(head.bytes.subarray(to), from)
      const lines = linesIn(joined)
      this.heldLines += lines - head.lines
      kept.push({ ...head, bytes: joined, lines })
    } else {
      dropPart(head, from, head.bytes.length)
      for (let i = first + 1; i < last; i++) {
        dropPart(held[i]!, 0, held[i]!.bytes.length)
        this.heldLines -= held[i]!.lines
        if (!held[i]!.acked) this.unackedPlain--
      }
      dropPart(tail, 0, to)
      const headBytes = head.bytes.subarray(0, from)
      const tailBytes = tail.bytes.subarray(to)
      const headLines = linesIn(headBytes)
      const tailLines = linesIn(tailBytes)
      this.heldLines += headLines - head.lines + tailLines - tail.lines
      kept.push({ ...head, bytes: headBytes, lines: headLines })
      if (tailBytes.length) kept.push({ ...tail, bytes: tailBytes, lines: tailLines })
      else if (!tail.acked) this.unackedPlain--
    }
    this.held = kept.concat(held.slice(last + 1))
    return true
  }
}

interface Core {
  _inputHandler?: { _parser?: { currentState?: unknown }; _utf8Decoder?: { interim?: unknown } }
  buffer?: { scrollTop?: unknown; scrollBottom?: unknown }
}

/**
 * The feed's view of an xterm.js terminal. Whether it is at rest (no escape sequence and no UTF-8
 * character half read, the normal screen, the scrolling region the whole screen) is read from the
 * emulator's inner objects; when they are not as expected (another xterm version), it never is,
 * and nothing is dropped.
 */
export function xtermEmulator(term: Terminal): Emulator {
  return {
    write: (piece, parsed) => term.write(piece, parsed),
    rows: () => term.rows,
    scrollback: () => term.options.scrollback ?? 1000,
    atRest: () => {
      const core = (term as unknown as { _core?: Core })._core
      const state = core?._inputHandler?._parser?.currentState
      const partial = core?._inputHandler?._utf8Decoder?.interim
      const top = core?.buffer?.scrollTop
      const bottom = core?.buffer?.scrollBottom
      return term.buffer.active.type === 'normal' && state === 0 && partial instanceof Uint8Array &&
        partial[0] === 0 && top === 0 && bottom === term.rows - 1
    },
  }
}
