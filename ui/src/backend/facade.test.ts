import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it, vi } from 'vitest';
import { MemoryTransport, Shell } from '../shell';
import { translate } from '../i18n';
import { createBackend } from './facade';
import { encodeSearchBatch } from './testing';
import { commandRows, eventRows, pickerMethods, snakeCase } from './table';

function setup(label = 'main') {
  const transport = new MemoryTransport(label);
  const shell = new Shell(transport);
  const backend = createBackend(shell);
  return { transport, shell, backend };
}

function lastCall(transport: MemoryTransport) {
  return transport.calls[transport.calls.length - 1];
}

const utf8 = new TextEncoder();

function openedTextReply(header: object, text: Uint8Array): Uint8Array {
  const json = utf8.encode(JSON.stringify(header));
  const out = new Uint8Array(4 + json.length + text.length);
  new DataView(out.buffer).setUint32(0, json.length, true);
  out.set(json, 4);
  out.set(text, 4 + json.length);
  return out;
}

describe('the method table', () => {
  const source = readFileSync(resolve(__dirname, '../../../app/command_table.cpp'), 'utf8');
  const commands = [...source.matchAll(/\{"([a-z0-9_]+)", (?:Sync|Async|Own|Inline|Ordered)\}/g)].map((m) => m[1]);

  it('has one method per command, named in camel case, except window_key', () => {
    expect(commands).toHaveLength(242);
    expect(commandRows).toHaveLength(241);
    const methods = commandRows.map((r) => r.method);
    expect(new Set(methods).size).toBe(methods.length);
    for (const row of commandRows) expect(row.command).toBe(snakeCase(row.method));
    expect(commandRows.map((r) => r.command).sort()).toEqual(commands.filter((c) => c !== 'window_key').sort());
  });

  it('has thirteen event methods and four pickers on the facade', () => {
    const { backend } = setup();
    expect(eventRows).toHaveLength(13);
    for (const row of eventRows) expect(row.method).toMatch(/^on[A-Z]/);
    expect(Object.keys(backend)).toHaveLength(241 + 13 + 4);
    for (const name of pickerMethods) expect(typeof backend[name]).toBe('function');
  });
});

describe('arguments records', () => {
  const cases: [string, unknown[], string, Record<string, unknown>][] = [
    ['fsCopyInto', [['/a'], '/b', true], 'fs_copy_into', { paths: ['/a'], target: '/b', overwrite: true }],
    ['textOpen', ['/a'], 'text_open', { path: '/a', maxBytes: null, maxLine: null, encoding: null, forceText: null }],
    ['textOpen', ['/a', { encoding: 'utf-16le' }], 'text_open',
      { path: '/a', maxBytes: null, maxLine: null, encoding: 'utf-16le', forceText: null }],
    ['sshTextOpen', ['c1', '/r'], 'ssh_text_open', { id: 'c1', path: '/r', maxBytes: null, maxLine: null, encoding: null }],
    ['gitRun', ['/top', ['status']], 'git_run', { top: '/top', args: ['status'], input: null }],
    ['sessionRead', [], 'session_read', { window: null }],
    ['mcpClientConfig', ['w-2'], 'mcp_client_config', { window: 'w-2', format: null, ask: null }],
    // A required parameter left out is not sent at all.
    ['fsRename', ['/a'], 'fs_rename', { from: '/a' }],
    ['updateCheck', ['beta', null], 'update_check', { channel: 'beta', proxy: null }],
    ['largeClose', [7], 'large_close', { id: 7, discard: false }],
    ['largeMove', [1, 10, 'down', { tabWidth: 4, wrap: false }], 'large_move',
      { id: 1, offset: 10, motion: 'down', rows: 1, goal: null, tabWidth: 4, wrap: false }],
    ['largeMoveMany', [1, [3], 'up', { rows: 5, tabWidth: 2, wrap: true }], 'large_move_many',
      { id: 1, offsets: [3], motion: 'up', rows: 5, goals: [], tabWidth: 2, wrap: true }],
    ['sshBitviseInstall', ['s', 'p', 'k', 'pw', true, 'x'], 'ssh_bitvise_install',
      { options: { spec: 's', profilePath: 'p', keyPath: 'k', passphrase: 'pw', keepPassphrase: true, sexecPath: 'x' } }],
    ['trayConfigure', [{ minimizeToTray: true, labels: { a: 'b' } }], 'tray_configure', { minimizeToTray: true, labels: { a: 'b' } }],
    ['remoteStop', [true], 'remote_stop', { close: true, window: 'w-7' }],
    ['remotePairRudi', [], 'remote_pair_rudi', { window: 'w-7' }],
    ['agentScreenshot', [{ x: 1 }], 'agent_screenshot', { rect: { x: 1 }, window: 'w-7' }],
    ['largeCopy', [3, [[0, 4]]], 'large_copy', { id: 3, ranges: [[0, 4]] }],
    ['largeCopyText', [3, [[0, 4]]], 'large_copy_text', { id: 3, ranges: [[0, 4]] }],
  ];

  it.each(cases)('%s(%j) sends %s', async (method, args, command, expected) => {
    const { transport, backend } = setup('w-7');
    transport.on(command, () => ({ ok: true }));
    if (command.endsWith('text_open')) transport.on(command, () => openedTextReply({ kind: 'text' }, new Uint8Array()));
    await backend[method](...args);
    expect(lastCall(transport).command).toBe(command);
    expect(lastCall(transport).body).toEqual(expected);
  });

  it('spreads the terminal spec and sends two channels by id', async () => {
    const { transport, backend } = setup();
    transport.on('terminal_spawn', () => ({ id: 't1', pid: 42 }));
    const reply = await backend.terminalSpawn({ cwd: '/w', cols: 80, rows: 24, persist: true }, () => {}, () => {});
    expect(reply).toEqual({ id: 't1', pid: 42 });
    const body = lastCall(transport).body as Record<string, unknown>;
    expect(Object.keys(body)).toEqual(['profile', 'custom', 'remote', 'cwd', 'persist', 'integrate', 'cols', 'rows', 'output', 'events']);
    expect(body).toMatchObject({ profile: null, custom: null, remote: null, cwd: '/w', persist: true, integrate: null });
    expect(JSON.parse(JSON.stringify(body.output))).toEqual(expect.any(Number));
    expect(JSON.parse(JSON.stringify(body.events))).not.toBe(JSON.parse(JSON.stringify(body.output)));
  });
});

describe('raw-body saves', () => {
  const metas: [unknown, string][] = [
    [{ path: '/tmp/a b.txt' }, '%7B%22path%22%3A%22%2Ftmp%2Fa%20b.txt%22%7D'],
    [{ path: 'ção' }, '%7B%22path%22%3A%22%C3%A7%C3%A3o%22%7D'],
    [{ p: "-_.!~*'()" }, "%7B%22p%22%3A%22-_.!~*'()%22%7D"],
    [{ p: '😀%' }, '%7B%22p%22%3A%22%F0%9F%98%80%25%22%7D'],
  ];

  it.each(metas)('textSave percent-encodes the metadata %j', async (meta, header) => {
    const { transport, backend } = setup();
    transport.on('text_save', () => ({ path: '/x', name: 'x', fingerprint: 'f' }));
    expect(await backend.textSave('olá\n', meta)).toEqual({ path: '/x', name: 'x', fingerprint: 'f' });
    const call = lastCall(transport);
    expect(call.headers['x-meta']).toBe(header);
    expect(JSON.parse(decodeURIComponent(header))).toEqual(meta);
    expect(call.body).toEqual(utf8.encode('olá\n'));
  });

  it.each([
    ['bufferSnapshot', 'buffer_snapshot'],
    ['undoWrite', 'undo_write'],
  ])('%s sends the id plain in x-buffer and the text as the body', async (method, command) => {
    const { transport, backend } = setup();
    transport.on(command, () => null);
    await backend[method]('tab-1_a', 'ünï');
    expect(lastCall(transport).headers).toEqual({ 'x-buffer': 'tab-1_a' });
    expect(lastCall(transport).body).toEqual(utf8.encode('ünï'));
  });
});

describe('the opened-text reply', () => {
  const header = { kind: 'text', path: '/a', name: 'a', size: 6, encoding: 'utf-8', bom: true, lineEnding: 'lf', lossy: false, readonly: false, fingerprint: 'f1' };
  const cases: [string, object, Uint8Array, string][] = [
    ['plain', header, utf8.encode('hi\n'), 'hi\n'],
    ['with a BOM', header, new Uint8Array([0xef, 0xbb, 0xbf, 0x68, 0x69]), 'hi'],
    ['with a BOM not at the start', header, new Uint8Array([0x61, 0xef, 0xbb, 0xbf]), 'a\ufeff'],
    ['with invalid bytes', header, new Uint8Array([0x61, 0xff, 0x62]), 'a\ufffdb'],
    ['of kind "large"', { ...header, kind: 'large' }, new Uint8Array(), ''],
  ];

  it.each(cases)('%s', async (_name, head, text, expected) => {
    const { transport, backend } = setup();
    transport.on('text_open', () => openedTextReply(head, text));
    expect(await backend.textOpen('/a')).toEqual({ ...head, text: expected });
  });

  it.each([
    ['too short for the length', new Uint8Array([1, 0])],
    ['too short for the header', new Uint8Array([9, 0, 0, 0, 0x7b])],
    ['a header that is not JSON', openedTextReply({}, new Uint8Array()).map((b, i) => (i === 4 ? 0x3f : b))],
    ['not binary', { kind: 'text' }],
  ])('rejects a reply %s', async (_name, reply) => {
    const { transport, backend } = setup();
    transport.on('ssh_text_open', () => reply);
    await expect(backend.sshTextOpen('c', '/a')).rejects.toBeInstanceOf(Error);
  });
});

describe('channels', () => {
  it('delivers out-of-order messages in sending order, past a throwing callback', async () => {
    vi.useFakeTimers();
    const { transport, backend } = setup();
    let channel = 0;
    transport.on('find_in_files', (call) => {
      channel = JSON.parse(JSON.stringify((call.body as { channel: unknown }).channel));
      return 'job-1';
    });
    const seen: unknown[] = [];
    const reply = await backend.findInFiles({ query: 'x' }, (m: { n: number }) => {
      seen.push(m.n);
      if (m.n === 1) throw new Error('callback failed');
    });
    expect(reply).toBe('job-1');
    for (const seq of [2, 0, 3, 0, 1]) transport.push({ channel, seq, message: { n: seq } });
    expect(seen).toEqual([0, 1, 2, 3]);
    expect(() => vi.runAllTimers()).toThrow('callback failed'); // reported on its own
    vi.useRealTimers();
  });

  it('reads a search\'s binary batches into records and passes its JSON records as they are', async () => {
    const { transport, backend } = setup();
    let channel = 0;
    transport.on('find_in_files', (call) => {
      channel = JSON.parse(JSON.stringify((call.body as { channel: unknown }).channel));
      return 1;
    });
    const got: unknown[] = [];
    await backend.findInFiles({}, (m: unknown) => got.push(m));
    const line = { line: 3, text: 'a hit', ranges: [[2, 5]] as [number, number][], offset: 0 };
    transport.push({ channel, seq: 0, bytes: encodeSearchBatch([{ path: '/p/a', lines: [line] }]) });
    transport.push({ channel, seq: 1, message: { kind: 'batch', matches: [{ path: '/s/b', ...line }] } });
    transport.push({ channel, seq: 2, message: { kind: 'done', files: 2, lines: 2, truncated: false, cancelled: false } });
    expect(got).toEqual([
      { kind: 'batch', matches: [{ path: '/p/a', ...line }] },
      { kind: 'batch', matches: [{ path: '/s/b', ...line }] },
      { kind: 'done', files: 2, lines: 2, truncated: false, cancelled: false },
    ]);
  });

  it('reduces terminal and provider streams as their callers expect', async () => {
    const { transport, backend } = setup();
    const ids: Record<string, number> = {};
    const grab = (call: { body: unknown }) => {
      for (const [k, v] of Object.entries(call.body as object)) if (typeof v === 'object' && v) ids[k] = JSON.parse(JSON.stringify(v));
      return null;
    };
    transport.on('terminal_spawn', grab).on('agent_api_request', grab);
    const output: unknown[] = [];
    const exits: unknown[][] = [];
    await backend.terminalSpawn({ cwd: '/', cols: 1, rows: 1 }, (b: unknown) => output.push(b), (...a: unknown[]) => exits.push(a));
    transport.push({ channel: ids.output, seq: 0, bytes: new Uint8Array([104, 105]) });
    transport.push({ channel: ids.events, seq: 0, message: { type: 'title', rudi: 5 } });
    transport.push({ channel: ids.events, seq: 1, message: { type: 'exit', rudi: 3 } });
    expect(output).toEqual([new Uint8Array([104, 105])]);
    expect(exits).toEqual([[3]]);

    const lines: unknown[] = [];
    await backend.agentApiRequest('r', 'p', '/v1', '{}', null, null, (line: unknown) => lines.push(line));
    transport.push({ channel: ids.events, seq: 0, message: { kind: 'data', line: 'data: 1' } });
    expect(lines).toEqual(['data: 1']);
  });

  // Each stream's last record releases its channel; what still comes for it is dropped quietly.
  it.each([
    ['a search', 'find_in_files', { kind: 'batch' }, { kind: 'done', cancelled: false }],
    ['a failed search', 'find_in_files', { kind: 'batch' }, { kind: 'error', message: 'm' }],
    ['a folder compare', 'compare_folders', { kind: 'progress' }, { kind: 'folders', entries: [] }],
    ['a large compare', 'compare_large', { kind: 'progress' }, { kind: 'large' }],
    ['an agent tool', 'agent_cli_start', { kind: 'out', line: 'x' }, { kind: 'exit', rudi: 0 }],
  ])('releases %s channel after its last record', async (_what, command, middle, last) => {
    const { transport, shell, backend } = setup();
    let channel = 0;
    transport.on(command, (call) => {
      for (const v of Object.values(call.body as object)) if (typeof v === 'object' && v && 'toJSON' in v) channel = JSON.parse(JSON.stringify(v));
      return 1;
    });
    const got: unknown[] = [];
    const before = shell.openChannels;
    const method = { find_in_files: 'findInFiles', compare_folders: 'compareFolders', compare_large: 'compareLarge', agent_cli_start: 'agentCliStart' }[command]!;
    const args: unknown[] = { find_in_files: [{}], compare_folders: ['a', 'b', []], compare_large: ['a', 'b', {}], agent_cli_start: ['i', 'p', [], '/', {}] }[command]!;
    await backend[method](...args, (m: unknown) => got.push(m));
    expect(shell.openChannels).toBe(before + 1);
    // The last record arrives before the one numbered ahead of it: the order still holds.
    transport.push({ channel, seq: 1, message: last });
    expect(shell.openChannels).toBe(before + 1);
    transport.push({ channel, seq: 0, message: middle });
    expect(shell.openChannels).toBe(before);
    expect(() => transport.push({ channel, seq: 2, message: middle })).not.toThrow();
    expect(got).toEqual([middle, last]);
  });

  it('releases a terminal\'s two channels together at its exit, and a closed channel at once', async () => {
    const { transport, shell, backend } = setup();
    const ids: Record<string, number> = {};
    transport.on('terminal_spawn', (call: { body: unknown }) => {
      for (const [k, v] of Object.entries(call.body as object)) if (typeof v === 'object' && v && 'toJSON' in v) ids[k] = JSON.parse(JSON.stringify(v));
      return null;
    });
    const output: unknown[] = [];
    await backend.terminalSpawn({ cwd: '/', cols: 1, rows: 1 }, (b: unknown) => output.push(b), () => {});
    expect(shell.openChannels).toBe(2);
    transport.push({ channel: ids.events, seq: 0, message: { type: 'exit', rudi: 0 } });
    expect(shell.openChannels).toBe(0);
    transport.push({ channel: ids.output, seq: 0, bytes: new Uint8Array([1]) });
    expect(output).toEqual([]);

    const seen: unknown[] = [];
    const channel = shell.channel((m) => seen.push(m));
    transport.push({ channel: channel.id, seq: 1, message: 'early' }); // waits for seq 0
    channel.close(); // its view closed
    expect(shell.openChannels).toBe(0);
    transport.push({ channel: channel.id, seq: 0, message: 'late' });
    expect(seen).toEqual([]);
    expect(channel.open).toBe(false);
  });
});

describe('refused calls', () => {
  // A call the back end refuses starts no stream: its channels go with the refusal.
  it.each([
    ['a search', 'find_in_files', 'findInFiles', [{}, () => {}], 1],
    ['a terminal', 'terminal_spawn', 'terminalSpawn', [{ cwd: '/', cols: 1, rows: 1 }, () => {}, () => {}], 2],
  ])('close the channels of %s', async (_what, command, method, args, channels) => {
    const { transport, shell, backend } = setup();
    let during = 0;
    transport.on(command, () => {
      during = shell.openChannels;
      throw { rudi: 'io', message: 'refused' };
    });
    await expect(backend[method](...(args as unknown[]))).rejects.toEqual({ rudi: 'io', message: 'refused' });
    expect(during).toBe(channels);
    expect(shell.openChannels).toBe(0);
  });
});

describe('events', () => {
  it('subscribes by name, unwraps payloads and unsubscribes', async () => {
    const { transport, backend } = setup('w-3');
    transport.on('plugin:event|listen', () => 1).on('plugin:event|unlisten', () => null);
    const got: unknown[][] = [];
    const off = await backend.onLspExit((...a: unknown[]) => got.push(a));
    await backend.onTrayExit((...a: unknown[]) => got.push(['tray', ...a]));
    await backend.onTreeChanged((p: unknown) => got.push(['tree', p]));
    expect(transport.calls.map((c) => c.body)).toEqual([
      { event: 'lsp-exit', handler: expect.any(Number) },
      { event: 'tray-exit', handler: expect.any(Number) },
      { event: 'tree-changed', handler: expect.any(Number) },
    ]);
    transport.push({ event: 'lsp-exit', payload: { id: 's1', rudi: 1, stderr: 'boom' } });
    transport.push({ event: 'tray-exit', payload: null });
    transport.push({ event: 'tree-changed', payload: { paths: ['/a'] } });
    transport.push({ event: 'other', payload: 1 });
    await off();
    transport.push({ event: 'lsp-exit', payload: { id: 's2' } });
    expect(got).toEqual([['s1', 1, 'boom'], ['tray'], ['tree', { paths: ['/a'] }]]);
    expect(lastCall(transport).command).toBe('plugin:event|unlisten');
  });
});

describe('pickers', () => {
  const cases: [string, unknown[], string, unknown, unknown, unknown][] = [
    ['pickFile', ['T'], 'plugin:dialog|open', { options: { multiple: false, directory: false, title: 'T' } }, '/a', '/a'],
    ['pickFile', [], 'plugin:dialog|open', { options: { multiple: false, directory: false, title: null } }, null, null],
    ['pickFiles', ['T'], 'plugin:dialog|open', { options: { multiple: true, directory: false, title: 'T' } }, ['/a', '/b'], ['/a', '/b']],
    ['pickFiles', ['T'], 'plugin:dialog|open', { options: { multiple: true, directory: false, title: 'T' } }, '/a', ['/a']],
    ['pickFiles', ['T'], 'plugin:dialog|open', { options: { multiple: true, directory: false, title: 'T' } }, null, []],
    ['pickFolder', ['T'], 'plugin:dialog|open', { options: { multiple: false, directory: true, title: 'T' } }, null, null],
    ['pickFolder', ['T'], 'plugin:dialog|open', { options: { multiple: false, directory: true, title: 'T' } }, '/d', '/d'],
    ['pickSavePath', ['T', '/d/a.txt'], 'plugin:dialog|save', { options: { title: 'T', defaultPath: '/d/a.txt' } }, '/d/b.txt', '/d/b.txt'],
    ['pickSavePath', ['T'], 'plugin:dialog|save', { options: { title: 'T', defaultPath: null } }, null, null],
  ];

  it.each(cases)('%s(%j) sends %s and shapes %j', async (method, args, command, body, reply, expected) => {
    const { transport, backend } = setup();
    transport.on(command, () => reply);
    expect(await backend[method](...args)).toEqual(expected);
    expect(lastCall(transport)).toMatchObject({ command, body });
  });
});

describe('native dialog buttons', () => {
  it.each([
    ['pickFile', 'plugin:dialog|open', 'dialog.open'],
    ['pickFolder', 'plugin:dialog|open', 'dialog.open'],
    ['pickSavePath', 'plugin:dialog|save', 'dialog.save'],
  ])('%s names its buttons in the interface language', async (method, command, accept) => {
    const { transport, backend } = setup();
    transport.on(command, () => null);
    await backend[method]('T');
    expect(lastCall(transport).body).toMatchObject({ options: { acceptLabel: translate(accept), cancelLabel: translate('dialog.cancel') } });
  });
});

describe('failures', () => {
  it('reject with the back end value untouched', async () => {
    const { transport, backend } = setup();
    const failure = { rudi: 'fs.exists', message: 'exists', detail: '/a' };
    transport.on('fs_create_dir', () => {
      throw failure;
    });
    await expect(backend.fsCreateDir('/a')).rejects.toBe(failure);
    await expect(backend.coreVersion()).rejects.toBe('Command core_version not found');
  });
});
