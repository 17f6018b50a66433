import { describe, expect, it, vi } from 'vitest';
import { BrowserTransport, decodeBinaryFrame, FrameReader, labelFromSearch, takeToken } from './browser';
import { DesktopTransport } from './desktop';
import { httpInvoke } from './http';
import { detectTransport, Shell } from './index';
import type { Push } from './types';

function frame(body: Uint8Array): Uint8Array {
  const out = new Uint8Array(4 + body.length);
  new DataView(out.buffer).setUint32(0, body.length, true);
  out.set(body, 4);
  return out;
}

function concat(...parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

function replying(status: number, body: BodyInit, type: string, more: Record<string, string> = {}) {
  const seen: { url: string; init: RequestInit }[] = [];
  const fetcher = (async (url: string, init: RequestInit) => {
    seen.push({ url, init });
    return new Response(body, { status, headers: { 'content-type': type, ...more } });
  }) as unknown as typeof fetch;
  return { seen, fetcher };
}

describe('bridge calls over HTTP', () => {
  it('posts JSON or raw bodies with the right headers', async () => {
    const { seen, fetcher } = replying(200, '"0.8.3"', 'application/json');
    const bridge = { base: 'uvo://localhost', headers: () => ({ 'x-uvo-window': 'w-1' }), fetch: fetcher };
    expect(await httpInvoke(bridge, 'core_version')).toBe('0.8.3');
    await httpInvoke(bridge, 'text_save', new Uint8Array([1, 2]), { headers: { 'x-meta': '%7B%7D' } });
    await httpInvoke(bridge, 'plugin:event|emit', { event: 'e' });
    expect(seen.map((s) => s.url)).toEqual([
      'uvo://localhost/__ipc/core_version',
      'uvo://localhost/__ipc/text_save',
      'uvo://localhost/__ipc/plugin%3Aevent%7Cemit',
    ]);
    expect(seen[0].init).toMatchObject({ method: 'POST', body: '{}', headers: { 'content-type': 'application/json', 'x-uvo-window': 'w-1', 'x-uvo-failure': 'answer' } });
    expect(seen[1].init.headers).toEqual({ 'x-uvo-window': 'w-1', 'x-meta': '%7B%7D', 'content-type': 'application/octet-stream', 'x-uvo-failure': 'answer' });
    expect(seen[1].init.body).toEqual(new Uint8Array([1, 2]));
  });

  const replies: [string, number, BodyInit, string, 'resolves' | 'rejects', unknown, Record<string, string>?][] = [
    ['a JSON reply', 200, '{"a":[1]}', 'application/json', 'resolves', { a: [1] }],
    ['an empty reply', 200, '', 'application/json', 'resolves', null],
    ['a binary reply', 200, new Uint8Array([0, 255]), 'application/octet-stream', 'resolves', new Uint8Array([0, 255])],
    ['a command failure', 400, '{"rudi":"io","message":"m"}', 'application/json', 'rejects', { rudi: 'io', message: 'm' }],
    ['a bridge failure', 400, '"Command x not found"', 'application/json', 'rejects', 'Command x not found'],
    ['a payload over its limit', 413, '"command x failed: a payload of 9 bytes is larger than its arguments can be"', 'application/json', 'rejects',
      'command x failed: a payload of 9 bytes is larger than its arguments can be'],
    ['a refused token', 401, 'missing or wrong token', 'text/plain', 'rejects', 'the bridge refused the call (401): missing or wrong token'],
    ['a command failure given as an answer', 200, '{"rudi":"io","message":"m"}', 'application/json', 'rejects', { rudi: 'io', message: 'm' }, { 'x-uvo-failed': '1' }],
    ['a bridge failure given as an answer', 200, '"Command x not found"', 'application/json', 'rejects', 'Command x not found', { 'x-uvo-failed': '1' }],
  ];
  it.each(replies)('answers %s', async (_name, status, body, type, outcome, expected, more = {}) => {
    const { fetcher } = replying(status, body, type, more);
    const call = httpInvoke({ base: '', headers: () => ({}), fetch: fetcher }, 'x');
    if (outcome === 'resolves') await expect(call).resolves.toEqual(expected);
    else await expect(call).rejects.toEqual(expected);
  });
});

describe('browser mode', () => {
  it.each([
    ['#token=abc', 'abc', ''],
    ['#token=abc&x=1', 'abc', '#x=1'],
    ['#x=1', null, '#x=1'],
    ['', null, ''],
  ])('takes the token from %j', (hash, token, rest) => {
    expect(takeToken(hash)).toEqual({ token, rest });
  });

  it.each([
    ['', 'main'],
    ['?window=w-4', 'w-4'],
    ['?a=1&window=w-x%2Fy', 'w-x/y'],
  ])('labels the window of %j', (search, label) => {
    expect(labelFromSearch(search)).toBe(label);
  });

  it('sends acknowledgements and typed input on the open push socket and every other call over HTTP', async () => {
    const sent: string[] = [];
    class FakeSocket extends EventTarget {
      static readonly OPEN = 1;
      readyState = 0;
      binaryType = '';
      constructor(readonly url: string) {
        super();
        setTimeout(() => {
          this.readyState = 1;
          this.dispatchEvent(new Event('open'));
        });
      }
      send(data: string) {
        sent.push(data);
      }
    }
    const { seen, fetcher } = replying(200, '"0.8.3"', 'application/json');
    vi.stubGlobal('WebSocket', FakeSocket);
    // The window's push stream stays open and quiet.
    const quiet = new Response(new ReadableStream(), { status: 200 });
    vi.stubGlobal('fetch', (url: string, init: RequestInit) => (url.includes('/__stream') ? Promise.resolve(quiet) : fetcher(url, init)));
    try {
      const transport = new BrowserTransport('w-2', 'tok', 'http://127.0.0.1:9');
      transport.connect(() => undefined);
      expect(await transport.invoke('terminal_ack', { id: 3, bytes: 131072 })).toBeNull();
      expect(sent).toEqual(['terminal_ack\n{"id":3,"bytes":131072}']);
      expect(seen).toHaveLength(0);
      // A key typed goes there too; a paste longer than the back end reads from the socket (in
      // UTF-8 bytes, not in characters), and any other command, go as HTTP calls.
      expect(await transport.invoke('terminal_write', { id: 3, data: 'x' })).toBeNull();
      expect(sent).toEqual(['terminal_ack\n{"id":3,"bytes":131072}', 'terminal_write\n{"id":3,"data":"x"}']);
      expect(await transport.invoke('terminal_write', { id: 3, data: 'é'.repeat(2030) })).toBeNull();
      expect(sent).toHaveLength(3);
      expect(await transport.invoke('terminal_write', { id: 3, data: 'é'.repeat(2040) })).toBe('0.8.3');
      expect(await transport.invoke('core_version')).toBe('0.8.3');
      expect(seen.map((s) => s.url)).toEqual(['/__ipc/terminal_write', '/__ipc/core_version']);
      expect(sent).toHaveLength(3);
      sent.length = 1;
      // On the open socket an acknowledgement leaves within the calling task, not after it: the
      // emulator acknowledges from inside a long parsing task.
      void transport.invoke('terminal_ack', { id: 3, bytes: 65536 });
      expect(sent).toEqual(['terminal_ack\n{"id":3,"bytes":131072}', 'terminal_ack\n{"id":3,"bytes":65536}']);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('takes pushes from the window\'s stream, resumes a dropped one after the frames it read, and confirms them', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const sent: string[] = [];
    const sockets: FakeSocket[] = [];
    class FakeSocket extends EventTarget {
      static readonly OPEN = 1;
      readyState = 1;
      binaryType = '';
      constructor(readonly url: string) {
        super();
        sockets.push(this);
        setTimeout(() => this.dispatchEvent(new Event('open')));
      }
      send(data: string) {
        sent.push(data);
      }
    }
    const text = (push: unknown) => frame(new Uint8Array([0x74, ...new TextEncoder().encode(JSON.stringify(push))]));
    const message = (seq: number) => text({ channel: 4, seq, message: seq });
    const asked: string[] = [];
    // The first stream sends three frames, the third cut across chunks, and drops; the resumed
    // one sends the fourth and stays open.
    const bodies = [
      [concat(message(0), message(1), message(2).subarray(0, 5)), message(2).subarray(5)],
      [message(3)],
    ];
    const fetcher = (url: string) => {
      asked.push(url);
      const chunks = bodies.shift() ?? [];
      const last = bodies.length === 1;
      const body = new ReadableStream<Uint8Array>({
        pull(controller) {
          const chunk = chunks.shift();
          if (chunk) controller.enqueue(chunk);
          else if (last) controller.error(new Error('dropped'));
          else return new Promise(() => undefined);
        },
      });
      return Promise.resolve(new Response(body, { status: 200 }));
    };
    vi.stubGlobal('WebSocket', FakeSocket);
    vi.stubGlobal('fetch', fetcher);
    try {
      const pushes: Push[] = [];
      const transport = new BrowserTransport('w-2', 'tok', 'http://127.0.0.1:9');
      transport.connect((push) => pushes.push(push));
      await vi.advanceTimersByTimeAsync(2000);
      // The stream and the socket name the same page.
      const page = /&page=([0-9a-f]{24})/.exec(asked[0])?.[1];
      expect(page).toBeTruthy();
      expect(asked).toEqual([`http://127.0.0.1:9/__stream?window=w-2&page=${page}`, `http://127.0.0.1:9/__stream?window=w-2&page=${page}&from=3`]);
      expect(sockets[0].url).toContain(`&page=${page}`);
      expect(pushes).toEqual([0, 1, 2, 3].map((seq) => ({ channel: 4, seq, message: seq })));
      expect(sent.at(-1)).toBe('push_seen\n4');
    } finally {
      vi.useRealTimers();
      vi.unstubAllGlobals();
    }
  });

  it('takes copies of channel messages from the socket, and nothing else there', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const sockets: EventTarget[] = [];
    class FakeSocket extends EventTarget {
      static readonly OPEN = 1;
      readyState = 1;
      binaryType = '';
      constructor(readonly url: string) {
        super();
        sockets.push(this);
      }
      send() {}
    }
    vi.stubGlobal('WebSocket', FakeSocket);
    vi.stubGlobal('fetch', () => new Promise(() => undefined));
    try {
      const pushes: Push[] = [];
      new BrowserTransport('w-3', 'tok', 'http://127.0.0.1:9').connect((push) => pushes.push(push));
      const header = new TextEncoder().encode('{"channel":5,"seq":9}');
      const binary = new Uint8Array(4 + header.length + 1);
      new DataView(binary.buffer).setUint32(0, header.length, true);
      binary.set(header, 4);
      binary[4 + header.length] = 0x61;
      for (const data of [binary.buffer, '{"channel":5,"seq":10,"message":{"type":"exit","rudi":0}}', '{"event":"x","payload":1}', 'not json'])
        sockets[0].dispatchEvent(new MessageEvent('message', { data }));
      await vi.advanceTimersByTimeAsync(0).catch(() => undefined);
      expect(pushes).toEqual([
        { channel: 5, seq: 9, bytes: new Uint8Array([0x61]) },
        { channel: 5, seq: 10, message: { type: 'exit', rudi: 0 } },
      ]);
    } finally {
      vi.useRealTimers();
      vi.unstubAllGlobals();
    }
  });

  it.each([1, 2, 3, 5, 1000])('cuts the stream into frames whatever its chunks (%i bytes each)', (size) => {
    const frames = [new Uint8Array([1, 2, 3]), new Uint8Array(0), new Uint8Array(300).fill(7), new Uint8Array([9])];
    const bytes = concat(...frames.map(frame));
    const reader = new FrameReader();
    const taken: number[][] = [];
    for (let at = 0; at < bytes.length; at += size) reader.feed(bytes.subarray(at, at + size), (f) => taken.push([...f]));
    expect(taken).toEqual(frames.map((f) => [...f]));
  });

  it('splits binary channel frames', () => {
    const header = new TextEncoder().encode('{"channel":7,"seq":2}');
    const frame = new Uint8Array(4 + header.length + 3);
    new DataView(frame.buffer).setUint32(0, header.length, true);
    frame.set(header, 4);
    frame.set([9, 8, 7], 4 + header.length);
    expect(decodeBinaryFrame(frame.buffer)).toEqual({ channel: 7, seq: 2, bytes: new Uint8Array([9, 8, 7]) });
    expect(decodeBinaryFrame(new Uint8Array([200, 0, 0, 0, 1]).buffer)).toBeNull();
  });

  it('picks its transport once from the page it was given', () => {
    const page = (hash: string, shell?: object) => {
      const replaced: string[] = [];
      const win = {
        __UVO_SHELL__: shell,
        location: { hash, search: '?window=w-2', pathname: '/', origin: 'http://127.0.0.1:9', hostname: '127.0.0.1' },
        history: { replaceState: (_s: unknown, _t: string, url: string) => replaced.push(url) },
      } as unknown as Window;
      return { win, replaced };
    };
    const desktop = page('', { kind: 'desktop', label: 'w-5' });
    expect(detectTransport(desktop.win, false)).toMatchObject({ kind: 'desktop', label: 'w-5' });
    const browser = page('#token=t0k');
    expect(detectTransport(browser.win, false)).toMatchObject({ kind: 'browser', label: 'w-2' });
    expect(browser.replaced).toEqual(['/?window=w-2']);
    expect(detectTransport(page('').win, false)).toMatchObject({ kind: 'none', message: expect.stringContaining('access token') });
    expect(detectTransport(page('').win, true).kind).toBe('memory');
  });

  it('a reloaded tab keeps the token it was opened with, and only that tab', () => {
    const storage = () => {
      const kept = new Map<string, string>();
      return { getItem: (k: string) => kept.get(k) ?? null, setItem: (k: string, v: string) => void kept.set(k, v) };
    };
    const tab = storage();
    const win = (hash: string, sessionStorage: object) =>
      ({
        location: { hash, search: '', pathname: '/', origin: 'http://127.0.0.1:9', hostname: '127.0.0.1' },
        history: { replaceState: () => {} },
        sessionStorage,
      }) as unknown as Window;
    expect(detectTransport(win('#token=t0k', tab), false).kind).toBe('browser');
    expect(detectTransport(win('', tab), false).kind).toBe('browser');
    expect(detectTransport(win('', storage()), false).kind).toBe('none');
  });
});

describe('desktop mode', () => {
  it('takes pushes in batches and decodes base64 bytes', async () => {
    const win = {} as Window & { __uvo_push?: (batch: unknown[]) => void };
    const shell = new Shell(new DesktopTransport('main', win));
    const got: unknown[] = [];
    const channel = shell.channel((m) => got.push(m));
    win.__uvo_push!([
      { channel: channel.id, seq: 1, bytes: btoa('\x00\xff') },
      { channel: channel.id, seq: 0, message: { a: 1 } },
      { event: 'nobody-listens', payload: 1 },
    ] satisfies unknown[] as Push[]);
    expect(got).toEqual([{ a: 1 }, new Uint8Array([0, 255])]);
  });
});
