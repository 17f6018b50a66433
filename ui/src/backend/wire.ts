// The facade's two wire conversions: the percent-encoded "x-meta" header of raw-body saves and
// the binary opened-text reply (u32 LE header length, the JSON header, then the UTF-8 text).

/**
 * Percent-encodes every character except ASCII letters, digits and - _ . ! ~ * ' ( ) as the
 * upper-case hex of its UTF-8 bytes: the back end decodes this before it reads the JSON.
 */
export function percentEncode(text: string): string {
  // encodeURIComponent leaves exactly that set alone; JSON texts hold no lone surrogates.
  return encodeURIComponent(text);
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
