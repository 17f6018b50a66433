// The facade's wire conversions: the percent-encoded "x-meta" header of raw-body saves, the
// binary opened-text reply (u32 LE header length, the JSON header, then the UTF-8 text), the
// binary batches of a local search, and the readable form of names that carry bytes outside
// UTF-8.

/**
 * Percent-encodes every character except ASCII letters, digits and - _ . ! ~ * ' ( ) as the
 * upper-case hex of its UTF-8 bytes: the back end decodes this before it reads the JSON.
 */
export function percentEncode(text: string): string {
  // encodeURIComponent leaves exactly that set alone; JSON texts hold no lone surrogates.
  return encodeURIComponent(text);
}

/**
 * A name or path as a person reads it. The back end sends a byte that is not part of valid UTF-8
 * (a file name of another encoding) as the lone surrogate U+DC80 + byte and takes that back as
 * the byte, so the string itself stays the real name for every command; only labels show the
 * byte, as "\\xE9". Any other lone surrogate reads as U+FFFD.
 */
export function readableName(text: string): string {
  if (!/[\uD800-\uDFFF]/.test(text)) return text;
  return text.replace(/[\uD800-\uDBFF][\uDC00-\uDFFF]|[\uD800-\uDFFF]/g, (unit) => {
    if (unit.length === 2) return unit;
    const code = unit.charCodeAt(0);
    return code >= 0xdc80 && code <= 0xdcff ? `\\x${(code - 0xdc00).toString(16).toUpperCase()}` : '\uFFFD';
  });
}

export interface OpenedText extends Record<string, unknown> {
  text: string;
}

export function decodeOpenedText(reply: unknown): OpenedText {
  if (!(reply instanceof Uint8Array)) throw new Error('opened text: the reply is not binary');
  if (reply.byteLength < 4) throw new Error('opened text: the reply is shorter than its header length');
  const view = new DataView(reply.buffer, reply.byteOffset, reply.byteLength);
  const length = view.getUint32(0, true);
  if (4 + length > reply.byteLength) throw new Error('opened text: the reply is shorter than its header');
  const header = JSON.parse(new TextDecoder('utf-8').decode(reply.subarray(4, 4 + length)));
  if (header === null || typeof header !== 'object' || Array.isArray(header))
    throw new Error('opened text: the header is not a record');
  // The default decoder replaces invalid sequences and drops a byte-order mark at the start.
  const text = new TextDecoder('utf-8').decode(reply.subarray(4 + length));
  return { ...header, text };
}

export interface FoundLine {
  path: string;
  line: number;
  text: string;
  ranges: [number, number][];
  offset: number;
}

export interface SearchBatch {
  kind: 'batch';
  matches: FoundLine[];
  limited?: string[];
}

// Keeps a byte-order mark that a text begins with: it is part of the line.
const foundTexts = new TextDecoder('utf-8', { ignoreBOM: true });

/**
 * Reads a search's binary batch (all numbers u32 LE): the header's length and the JSON
 * header {"paths": [...], "limited"?: [...]}; the count of words and the words (for each file its
 * line count and the byte length of its texts, then for each line its number as low and high
 * half, offset, text length in UTF-16 units, range count and ranges); then each file's texts,
 * one after another. Each file's texts are decoded at once and cut into lines, so that a batch of
 * a hundred thousand lines costs the page a few decodes, not a parse of every record.
 */
export function decodeSearchBatch(bytes: Uint8Array): SearchBatch {
  const fail = (what: string): never => {
    throw new Error(`search batch: ${what}`);
  };
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (bytes.byteLength < 8) fail('cut short');
  const headerLength = view.getUint32(0, true);
  if (8 + headerLength > bytes.byteLength) fail('header cut short');
  const header = JSON.parse(new TextDecoder('utf-8').decode(bytes.subarray(4, 4 + headerLength))) as { paths?: unknown; limited?: unknown };
  const paths = header?.paths;
  if (!Array.isArray(paths)) fail('no paths');
  const words = view.getUint32(4 + headerLength, true);
  let at = 8 + headerLength;
  const wordsEnd = at + words * 4;
  if (wordsEnd > bytes.byteLength) fail('words cut short');
  let textAt = wordsEnd;
  const matches: FoundLine[] = [];
  // Every read is checked against the words, so no count can run the loops past the batch.
  const word = (): number => {
    if (at >= wordsEnd) fail('words cut short');
    const value = view.getUint32(at, true);
    at += 4;
    return value;
  };
  for (const entry of paths as unknown[]) {
    const path = String(entry);
    const lines = word();
    const textBytes = word();
    if (textAt + textBytes > bytes.byteLength) fail('texts cut short');
    const texts = foundTexts.decode(bytes.subarray(textAt, textAt + textBytes));
    textAt += textBytes;
    let used = 0;
    for (let l = 0; l < lines; l++) {
      const line = word() + word() * 0x100000000;
      const offset = word();
      const units = word();
      const count = word();
      const ranges: [number, number][] = new Array(count);
      for (let r = 0; r < count; r++) ranges[r] = [word(), word()];
      if (used + units > texts.length) fail('a text runs past its file\'s');
      matches.push({ path, line, text: texts.slice(used, used + units), ranges, offset });
      used += units;
    }
    if (used !== texts.length) fail('texts left over');
  }
  if (at !== wordsEnd || textAt !== bytes.byteLength) fail('bytes left over');
  const batch: SearchBatch = { kind: 'batch', matches };
  if (Array.isArray(header.limited)) batch.limited = header.limited.map(String);
  return batch;
}
