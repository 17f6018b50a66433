// For the facade's unit tests: a search's binary batch built as the back end builds it
// (core/search/search_batch.cpp), from files and their lines.
import type { FoundLine } from './wire';

export type BatchLine = Omit<FoundLine, 'path'>;

export function encodeSearchBatch(files: { path: string; lines: BatchLine[] }[], limited: string[] = []): Uint8Array {
  const utf8 = new TextEncoder();
  const header = utf8.encode(JSON.stringify(limited.length ? { paths: files.map((f) => f.path), limited } : { paths: files.map((f) => f.path) }));
  const words: number[] = [];
  const texts: Uint8Array[] = [];
  for (const file of files) {
    const encoded = file.lines.map((l) => utf8.encode(l.text));
    words.push(file.lines.length, encoded.reduce((sum, t) => sum + t.length, 0));
    for (const l of file.lines) {
      words.push(l.line % 0x100000000, Math.floor(l.line / 0x100000000), l.offset, l.text.length, l.ranges.length, ...l.ranges.flat());
    }
    texts.push(...encoded);
  }
  const size = 8 + header.length + words.length * 4 + texts.reduce((sum, t) => sum + t.length, 0);
  const out = new Uint8Array(size);
  const view = new DataView(out.buffer);
  view.setUint32(0, header.length, true);
  out.set(header, 4);
  view.setUint32(4 + header.length, words.length, true);
  let at = 8 + header.length;
  for (const w of words) {
    view.setUint32(at, w, true);
    at += 4;
  }
  for (const t of texts) {
    out.set(t, at);
    at += t.length;
  }
  return out;
}
