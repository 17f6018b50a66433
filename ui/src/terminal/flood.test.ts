// @vitest-environment happy-dom
import { Terminal } from '@xterm/xterm'
import { afterEach, describe, expect, it, vi } from 'vitest'

import { OutputFeed, scanPlain, xtermEmulator } from './flood'

const encode = (text: string) => new TextEncoder().encode(text)

const titles = new WeakMap<Terminal, string>()

function emulator(): Terminal {
  const term = new Terminal({ cols: 40, rows: 10, scrollback: 60, allowProposedApi: true, logLevel: 'off' })
  term.onTitleChange((title) => titles.set(term, title))
  return term
}

// Everything a user could see of the emulator: every kept row with its wrapping and colours, the
// cursor, which screen shows.
function picture(term: Terminal): string {
  const buffer = term.buffer.active
  const rows: string[] = []
  for (let y = 0; y < buffer.length; y++) {
    const line = buffer.getLine(y)!
    let colours = ''
    for (let x = 0; x < term.cols; x++) colours += line.getCell(x)?.getFgColor().toString(36) ?? '.'
    rows.push(`${line.isWrapped ? '+' : '|'}${line.translateToString(false)}|${colours}`)
  }
  return [titles.get(term), buffer.type, buffer.baseY, buffer.cursorX, buffer.cursorY, term.modes.insertMode, ...rows].join('\n')
}

function written(term: Terminal, data: Uint8Array): Promise<void> {
  return new Promise((done) => term.write(data, done))
}

async function drained(feed: OutputFeed): Promise<void> {
  while (feed.pending) await new Promise((done) => setTimeout(done, 1))
}

// A seeded generator, so that a failing case can be run again.
function random(seed: number): () => number {
  let state = seed >>> 0
  return () => {
    state = (state * 1664525 + 1013904223) >>> 0
    return state / 2 ** 32
  }
}

// Output as programs write it: long runs of plain lines (some wrapping, wide and combining
// characters, bare CRs), with now and then colours, a title, the other screen, a scrolling region.
function output(next: () => number): Uint8Array {
  const words = ['alpha', 'βeta', '宽字', 'e\u0301', 'x'.repeat(55), 'tab\there', 'progress 10%\rprogress 99%', '']
  const specials = ['\x1b[31m', '\x1b[0m', '\x1b]0;title\x07', '\x1b[?1049h', '\x1b[?1049l', '\x1b[2;5r', '\x1b[r',
    '\x1b[4h', '\x1b[4l', '\x1b[3', '1m', '\n\n', '\x1b[H\x1b[2J']
  let text = ''
  const runs = 2 + Math.floor(next() * 5)
  for (let run = 0; run < runs; run++) {
    const lines = Math.floor(next() * (next() < 0.5 ? 200 : 2500))
    for (let i = 0; i < lines; i++) text += `${i} ${words[Math.floor(next() * words.length)]}\r\n`
    if (next() < 0.7) text += specials[Math.floor(next() * specials.length)]
  }
  return encode(text)
}

// Cuts the bytes where the back end's reads could, anywhere, also inside a character.
function messages(bytes: Uint8Array, next: () => number): Uint8Array[] {
  const parts: Uint8Array[] = []
  for (let at = 0; at < bytes.length;) {
    const size = 1 + Math.floor(next() * (next() < 0.5 ? 64 : 9000))
    parts.push(bytes.subarray(at, at + size))
    at += size
  }
  return parts
}

describe('scanPlain', () => {
  it.each([
    ['printable text, tabs and line ends', 'a\tb\r\nc\n', true, 2],
    ['UTF-8 text', 'ünïcödé 宽\n', true, 1],
    ['an escape sequence', 'a\x1b[31mb\n', false, 0],
    ['a bell', 'a\x07', false, 0],
    ['a backspace', 'ab\b', false, 0],
    ['DEL', 'a\x7f', false, 0],
    ['a C1 control as UTF-8', 'a\u009bm', false, 0],
    ['a C2 lead byte at the end, which may start one', 'a\xc2', false, 0],
  ])('%s', (_name, text, plain, lines) => {
    const bytes = text === 'a\xc2' ? new Uint8Array([0x61, 0xc2]) : encode(text)
    expect(scanPlain(bytes)).toEqual({ plain, lines })
  })

  it('agrees with a byte by byte reading at every alignment and for every byte value', () => {
    const reference = (bytes: Uint8Array) => {
      let lines = 0
      for (let i = 0; i < bytes.length; i++) {
        const b = bytes[i]!
        const c1 = b === 0xc2 && (i + 1 === bytes.length || (bytes[i + 1]! >= 0x80 && bytes[i + 1]! <= 0x9f))
        if ((b < 0x20 && b !== 0x0a && b !== 0x0d && b !== 0x09) || b === 0x7f || c1) return { plain: false, lines: 0 }
        if (b === 0x0a) lines++
      }
      return { plain: true, lines }
    }
    const next = random(7)
    // Each round reads at most its first 8 + 64 bytes.
    const buffer = new Uint8Array(72)
    for (let round = 0; round < 3000; round++) {
      // Mostly printable text with a few bytes of any value, so that both answers come often.
      for (let i = 0; i < buffer.length; i++) buffer[i] = 0x20 + Math.floor(next() * 0x5f)
      const odd = Math.floor(next() * 4)
      for (let k = 0; k < odd; k++) buffer[Math.floor(next() * 64)] = Math.floor(next() * 256)
      for (let k = 0; k < 6; k++) buffer[Math.floor(next() * 64)] = [0x0a, 0x0d, 0x09, 0xc3, 0xa9][Math.floor(next() * 5)]!
      const from = Math.floor(next() * 8)
      const bytes = buffer.subarray(from, from + Math.floor(next() * 64))
      expect(scanPlain(bytes), `round ${round}`).toEqual(reference(bytes))
    }
    for (let b = 0; b < 256; b++)
      for (let at = 0; at < 8; at++) {
        const bytes = buffer.subarray(1, 12).fill(0x61)
        bytes[at] = b
        expect(scanPlain(bytes), `byte ${b} at ${at}`).toEqual(reference(bytes))
      }
  })
})

describe('OutputFeed', () => {
  it('leaves the emulator as the whole output would, and acknowledges every byte once', async () => {
    let dropped = 0
    for (let seed = 1; seed <= 40; seed++) {
      const next = random(seed)
      const data = output(next)
      const whole = emulator()
      await written(whole, data)

      const term = emulator()
      let acked = 0
      const feed = new OutputFeed(xtermEmulator(term), (bytes) => (acked += bytes))
      for (const message of messages(data, next)) {
        feed.push(message)
        if (next() < 0.3) await new Promise((done) => setTimeout(done, 0))
      }
      await drained(feed)
      expect(picture(term), `seed ${seed}`).toBe(picture(whole))
      expect(acked, `seed ${seed}`).toBe(data.length)
      dropped += feed.droppedBytes
    }
    expect(dropped).toBeGreaterThan(0)
  })

  it('drops most of a flood of plain lines, and the screen and scrollback end as they would', async () => {
    const line = (i: number) => `line ${i} ${'y'.repeat(i % 70)}\r\n`
    let text = '\x1b[32mbefore\x1b[0m\r\n'
    for (let i = 0; i < 20000; i++) text += line(i)
    text += '\x1b[1mprompt$ \x1b[0m'
    const data = encode(text)
    const whole = emulator()
    await written(whole, data)

    const term = emulator()
    let acked = 0
    const feed = new OutputFeed(xtermEmulator(term), (bytes) => (acked += bytes))
    for (let at = 0; at < data.length; at += 4096) feed.push(data.subarray(at, at + 4096))
    await drained(feed)
    expect(picture(term)).toBe(picture(whole))
    expect(acked).toBe(data.length)
    expect(feed.droppedBytes).toBeGreaterThan(data.length * 0.8)
  })

  it('drops nothing on the other screen, inside a scrolling region or a title being read', async () => {
    for (const [start, end] of [['\x1b[?1049h', ''], ['\x1b[3;8r', ''], ['\x1b]0;', '\x07']]) {
      let text = start!
      for (let i = 0; i < 5000; i++) text += `row ${i}\r\n`
      text += end
      const data = encode(text)
      const whole = emulator()
      await written(whole, data)
      const term = emulator()
      const feed = new OutputFeed(xtermEmulator(term), () => undefined)
      for (let at = 0; at < data.length; at += 1000) feed.push(data.subarray(at, at + 1000))
      await drained(feed)
      expect(feed.droppedBytes).toBe(0)
      expect(picture(term)).toBe(picture(whole))
    }
  })

  // Where the text before the tail leaves the cursor or the screen otherwise than a plain flood
  // would: the first part arrives and is parsed, then the rest comes as a flood.
  const lines = (count: number, line: (i: number) => string) => Array.from({ length: count }, (_, i) => line(i)).join('')
  it.each([
    ['a cursor moved up over old rows, not cleared', lines(10, () => 'X'.repeat(39) + '\r\n') + '\x1b[H',
      lines(5000, (i) => `row ${i}\r\n`), true],
    ['a cursor moved up over old rows in a flood', lines(3000, () => 'Y'.repeat(39) + '\r\n') + '\x1b[H',
      lines(5000, (i) => `z${i}\r\n`), true],
    ['line feeds without returns', 'start\r\n', lines(5000, (i) => `r${i % 7}\n`), false],
    ['line feeds with and without returns', 'start\r\n',
      lines(3000, (i) => `r${i % 7}\n`) + lines(3000, (i) => `both ${i % 5}\r\n`) + lines(3000, (i) => `r${i % 3}\n`), true],
  ])('leaves the emulator as the whole output would after %s', async (_name, first, rest, drops) => {
    const whole = emulator()
    await written(whole, encode(first + rest))
    const term = emulator()
    const feed = new OutputFeed(xtermEmulator(term), () => undefined)
    feed.push(encode(first))
    await drained(feed)
    const data = encode(rest)
    for (let at = 0; at < data.length; at += 4096) feed.push(data.subarray(at, at + 4096))
    await drained(feed)
    expect(picture(term)).toBe(picture(whole))
    expect(feed.droppedBytes > 0).toBe(drops)
  })

  it('keeps a C1 control cut between two messages whole', async () => {
    const first = new Uint8Array([...encode('abc'), 0xc2])
    let body = '31\r\nm'
    for (let i = 0; i < 5000; i++) body += `x${i}\r\n`
    const second = new Uint8Array([0x9b, ...encode(body)])
    const whole = emulator()
    await written(whole, new Uint8Array([...first, ...second]))
    const term = emulator()
    const feed = new OutputFeed(xtermEmulator(term), () => undefined)
    feed.push(first)
    await drained(feed)
    for (let at = 0; at < second.length; at += 4096) feed.push(second.subarray(at, at + 4096))
    await drained(feed)
    expect(picture(term)).toBe(picture(whole))
  })

  it('keeps the scrollback whole when the screen grows while text waits after a drop', async () => {
    let text = ''
    for (let i = 0; i < 50; i++) text += `old ${i}\r\n`
    for (let i = 0; i < 20000; i++) text += `row ${i}\r\n`
    const data = encode(text)
    const make = () => new Terminal({ cols: 40, rows: 10, scrollback: 3000, allowProposedApi: true, logLevel: 'off' })
    const term = make()
    const inner = xtermEmulator(term)
    let resized = false
    const feed: OutputFeed = new OutputFeed({
      ...inner,
      write: (piece, done) => {
        if (!resized && feed.droppedBytes > 0) {
          term.resize(40, 40)
          resized = true
        }
        inner.write(piece, done)
      },
    }, () => undefined)
    for (let at = 0; at < data.length; at += 4096) feed.push(data.subarray(at, at + 4096))
    await drained(feed)
    expect(resized).toBe(true)
    // Every row kept is one of the flood's, in order, up to its last.
    const buffer = term.buffer.active
    const rows: number[] = []
    for (let y = 0; y < buffer.length; y++) {
      const found = /^row (\d+)$/.exec(buffer.getLine(y)!.translateToString(true))
      if (found) rows.push(Number(found[1]))
    }
    expect(rows.length).toBeGreaterThan(3000)
    expect(rows.every((n, i) => i === 0 || n === rows[i - 1]! + 1)).toBe(true)
    expect(rows.at(-1)).toBe(19999)
  })

  it('shows its own notes after the output before them, and keeps them out of the acknowledgements', async () => {
    const term = emulator()
    let acked = 0
    const feed = new OutputFeed(xtermEmulator(term), (bytes) => (acked += bytes))
    let text = ''
    for (let i = 0; i < 3000; i++) text += `out ${i}\r\n`
    feed.push(encode(text))
    feed.note('\x1b[2m[ended]\x1b[0m\r\n')
    await drained(feed)
    expect(acked).toBe(encode(text).length)
    const buffer = term.buffer.active
    expect(buffer.getLine(buffer.baseY + buffer.cursorY - 1)?.translateToString(true)).toBe('[ended]')
    expect(buffer.getLine(buffer.baseY + buffer.cursorY - 2)?.translateToString(true)).toBe('out 2999')
  })

  it('holds back the acknowledgement of text it cannot drop until the emulator has parsed it', async () => {
    const parsed: (() => void)[] = []
    let acked = 0
    const feed = new OutputFeed({ write: (_piece, done) => parsed.push(done), rows: () => 10, scrollback: () => 100, atRest: () => true },
      (bytes) => (acked += bytes))
    feed.push(encode('\x1b[31m' + 'x'.repeat(600 * 1024)))
    expect(acked).toBe(0)
    while (feed.pending) {
      while (parsed.length) parsed.shift()!()
      await new Promise((done) => setTimeout(done, 5))
    }
    expect(acked).toBe(600 * 1024 + 5)
  })

  it('behind a flood parses a budget at a time and drops the rest, then all that is left once it pauses', async () => {
    const written: number[] = []
    const parsed: (() => void)[] = []
    const feed = new OutputFeed({
      write: (piece, done) => {
        written.push(piece.length)
        parsed.push(done)
      },
      rows: () => 10,
      scrollback: () => 390,
      atRest: () => true,
    }, () => undefined)
    const line = encode('y'.repeat(98) + '\r\n')
    const message = new Uint8Array(line.length * 1000)
    for (let i = 0; i < 1000; i++) message.set(line, i * line.length)
    // 20 MB arrive, faster than the emulator parses: one piece while a message comes.
    for (let i = 0; i < 200; i++) {
      feed.push(message)
      parsed.shift()?.()
    }
    const during = written.reduce((a, b) => a + b, 0)
    expect(during).toBeLessThan(1024 * 1024)
    while (feed.pending) {
      while (parsed.length) parsed.shift()!()
      await new Promise((done) => setTimeout(done, 5))
    }
    const all = written.reduce((a, b) => a + b, 0)
    // What is left after the pause: the lines a drop keeps (the scrollback and twice the screen of
    // at least 300 rows), about 100 kB, and not much more.
    expect(all - during).toBeGreaterThan(992 * 100)
    expect(all - during).toBeLessThan(992 * 100 + 512 * 1024)
    expect(feed.droppedBytes + all).toBe(200 * message.length)
  })

  describe('on a clock of the test', () => {
    let clock = 0
    afterEach(() => {
      vi.useRealTimers()
      vi.restoreAllMocks()
    })
    const start = () => {
      clock = 0
      vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
      vi.spyOn(performance, 'now').mockImplementation(() => clock)
    }
    // Lets `ms` pass on the timers; the clock the feed reads ends `late` ms further on.
    const pass = (ms: number, late = 0) => {
      clock += ms + late
      vi.advanceTimersByTime(ms)
    }
    const lines = (count: number) => {
      const line = encode('y'.repeat(98) + '\r\n')
      const bytes = new Uint8Array(line.length * count)
      for (let i = 0; i < count; i++) bytes.set(line, i * line.length)
      return bytes
    }
    const sum = (values: number[]) => values.reduce((a, b) => a + b, 0)

    it('paces a flood that an emulator keeping up would parse whole', async () => {
      start()
      const written: number[] = []
      const feed = new OutputFeed({
        write: (piece, done) => {
          written.push(piece.length)
          queueMicrotask(done)
        },
        rows: () => 10,
        scrollback: () => 390,
        atRest: () => true,
      }, () => undefined)
      const message = lines(1000)
      // 20 MB, a message every millisecond, each parsed at once when let through.
      for (let i = 0; i < 200; i++) {
        feed.push(message)
        await Promise.resolve()
        pass(1)
      }
      const during = sum(written)
      expect(during).toBeLessThan(1024 * 1024)
      pass(10)
      while (feed.pending) {
        await Promise.resolve()
        pass(1)
      }
      expect(feed.droppedBytes + sum(written)).toBe(200 * message.length)
    })

    it.each([
      ['lines too long to acknowledge before they are parsed', 'z'.repeat(3998) + '\r\n', 1000],
      ['line feeds without returns, where no drop can cut', 'z'.repeat(99) + '\n', 100],
    ])('does not hold back a flood of %s', (_name, line, scrollback) => {
      start()
      const written: number[] = []
      let acked = 0
      const feed = new OutputFeed({
        write: (piece, done) => {
          written.push(piece.length)
          done()
        },
        rows: () => 10,
        scrollback: () => scrollback,
        atRest: () => true,
      }, (bytes) => (acked += bytes))
      feed.push(encode('$ '))
      // As much as the back end sends before it waits for acknowledgements, every byte parsed at
      // once: nothing waits for a step of the flood's pace that could never end in a drop.
      const message = encode(line.repeat(Math.ceil(65536 / line.length)))
      const count = Math.ceil((1024 * 1024) / message.length)
      for (let i = 0; i < count; i++) feed.push(message)
      expect(sum(written)).toBe(2 + count * message.length)
      expect(feed.droppedBytes).toBe(0)
      pass(10)
      expect(acked).toBe(2 + count * message.length)
    })

    it('takes a quiet timer that ran late for a busy spell of the page, not for a pause of the output', () => {
      start()
      const written: number[] = []
      const feed = new OutputFeed({
        write: (piece, done) => {
          written.push(piece.length)
          done()
        },
        rows: () => 10,
        scrollback: () => 5000,
        atRest: () => true,
      }, () => undefined)
      // A prompt, then a flood too short to drop from: a budget of it is parsed, the rest waits.
      feed.push(encode('$ '))
      const message = lines(5000)
      feed.push(message)
      const parsed = () => sum(written) - 2
      const paced = parsed()
      expect(paced).toBeLessThan(message.length)
      // Three times the timer runs 30 ms late: more output could be waiting behind that.
      for (let i = 0; i < 3; i++) {
        pass(10, 30)
        expect(parsed()).toBe(paced)
      }
      // On time, or late once too often: the output paused, and the rest is parsed.
      pass(10, 30)
      expect(parsed()).toBe(message.length)
    })
  })
})
