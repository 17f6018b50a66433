// The facade's wire conversions: the percent-encoded "x-meta" header of raw-body saves, the
// binary opened-text reply (u32 LE header length, the JSON header, then the UTF-8 text), and the
// readable form of names that carry bytes outside UTF-8.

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
