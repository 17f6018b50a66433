// One client never stalls the editor, against the real back end in browser mode: half-sent
// headers from the page's own address do not lock the page out of its bridge, and idle
// connections to the MCP server hold no thread of the program and are capped, the one idle the
// longest closed first.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { connect } from 'node:net';
import { after, before, test } from 'node:test';

import { crashBackend, freePort, freshHome, removeHome, startBackend } from './support.mjs';

let home;
let backend;
let origin;
let port;
let token;
const sockets = [];


// Opens `count` connections to `at` that each send `start` and then nothing; answers them once
// all are connected and written.
async function openIdle(at, count, start = '', from = undefined) {
  const opened = [];
  for (let i = 0; i < count; i++) {
    opened.push(
      new Promise((resolve, reject) => {
        const socket = connect({ port: at, host: '127.0.0.1', localAddress: from }, () => {
          socket.closedByPeer = false;
          socket.on('close', () => (socket.closedByPeer = true));
          if (start) socket.write(start, () => resolve(socket));
          else resolve(socket);
        });
        socket.on('error', () => undefined);
        socket.once('error', reject);
      }),
    );
  }
  const all = await Promise.all(opened);
  sockets.push(...all);
  return all;
}

// One request on a connection of its own, or on `socket`; answers the status and the body.
function exchange(request, socket) {
  return new Promise((resolve, reject) => {
    const s = socket ?? connect(port, '127.0.0.1');
    let text = '';
    const onData = (chunk) => {
      text += chunk;
      const end = text.indexOf('\r\n\r\n');
      if (end < 0) return;
      const length = Number(/content-length: *(\d+)/i.exec(text.slice(0, end))?.[1] ?? 0);
      if (text.length < end + 4 + length) return;
      s.off('data', onData);
      if (!socket) s.destroy();
      resolve({ status: Number(text.slice(9, 12)), body: text.slice(end + 4, end + 4 + length) });
    };
    s.setEncoding('utf8');
    s.on('data', onData);
    s.once('close', () => reject(new Error(`closed unanswered: ${text}`)));
    s.once('error', reject);
    s.write(request);
  });
}

function ipcRequest(command, args, at = port, secret = token) {
  const body = JSON.stringify(args);
  return (
    `POST /__ipc/${command} HTTP/1.1\r\nHost: 127.0.0.1:${at}\r\nx-uvo-token: ${secret}\r\n` +
    `content-type: application/json\r\ncontent-length: ${Buffer.byteLength(body)}\r\n\r\n${body}`
  );
}

function mcpRequest(at, secret, body) {
  return (
    `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${at}\r\nAuthorization: Bearer ${secret}\r\n` +
    `content-type: application/json\r\naccept: application/json, text/event-stream\r\n` +
    `content-length: ${Buffer.byteLength(body)}\r\n\r\n${body}`
  );
}

const threads = () => Number(/^Threads:\s+(\d+)/m.exec(readFileSync(`/proc/${backend.pid}/status`, 'utf8'))[1]);

async function until(check, what) {
  const deadline = Date.now() + 60_000;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`never happened: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

before(async () => {
  home = freshHome('load');
  // An open-file limit of 640 sets the cap of half-sent headers per address at 160 (a quarter).
  const started = await startBackend(home, [], {}, ['prlimit', '--nofile=640:640', '--']);
  backend = started.child;
  const url = new URL(started.address);
  origin = url.origin;
  port = Number(url.port);
  token = url.hash.replace('#token=', '');
});

after(async () => {
  for (const socket of sockets) socket.destroy();
  if (backend) await crashBackend(backend);
  removeHome(home);
});

test('half-sent headers from the page’s address never lock the page out of its bridge', async () => {
  // A connection that showed the token before the flood is kept through it.
  const kept = connect(port, '127.0.0.1');
  await new Promise((resolve) => kept.once('connect', resolve));
  sockets.push(kept);
  assert.equal((await exchange(ipcRequest('core_version', {}), kept)).status, 200);

  const slow = `GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nx-slow: `;
  const loris = await openIdle(port, 150, slow);
  // Within the cap they wait out their deadline (5 s): one closed early would come back and push
  // out the next, the page's new connections among them.
  assert.equal((await exchange(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`)).status, 200);
  assert.ok(loris.every((s) => !s.closedByPeer), 'a half-sent header closed within the cap');
  loris.push(...(await openIdle(port, 150, slow)));
  // Past the cap the oldest half-sent headers are closed to make room, not the newcomers.
  await until(() => loris.slice(0, 100).every((s) => s.closedByPeer), 'the oldest half-sent headers closed');
  assert.ok(!loris.at(-1).closedByPeer);

  const answered = await exchange(ipcRequest('core_version', {}));
  assert.equal(answered.status, 200, answered.body);
  assert.match(answered.body, /^"\d+\.\d+\.\d+"$/);
  const page = await exchange(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`);
  assert.equal(page.status, 200);
  assert.equal((await exchange(ipcRequest('core_version', {}), kept)).status, 200);
  assert.ok(!kept.closedByPeer);
});

test('untokened connections past their header stay under the cap and a short deadline', async () => {
  // A cap's worth (160) of requests whose announced body never comes.
  const stalled = await openIdle(
    port,
    160,
    `GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\ncontent-length: 65536\r\n\r\n`,
  );
  // The page's connections are admitted: the stalled one that began longest ago makes room.
  const answered = await exchange(ipcRequest('core_version', {}));
  assert.equal(answered.status, 200, answered.body);
  assert.equal((await exchange(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`)).status, 200);
  await until(() => stalled.every((s) => s.closedByPeer), 'the stalled bodies closed at the short deadline');
});

test('half-sent headers from other loopback addresses share one cap', async () => {
  const slow = `GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nx-slow: `;
  // Every 127.x.y.z is this machine: three of them together pass the cap of 160 that one has.
  const first = await openIdle(port, 80, slow, '127.0.0.2');
  await openIdle(port, 80, slow, '127.0.0.3');
  const third = await openIdle(port, 40, slow, '127.0.0.4');
  await until(() => first.slice(0, 30).every((s) => s.closedByPeer), 'the oldest from another loopback address closed');
  // Closed to make room, not at their deadline: the rest of the first address's are still open.
  assert.ok(!first.at(-1).closedByPeer && !third.at(-1).closedByPeer, 'closed at the deadline, not for the shared cap');
  assert.equal((await exchange(ipcRequest('core_version', {}))).status, 200);
});

test('idle connections to the MCP server hold no thread and the one idle longest makes room', async () => {
  const mcpPort = await freePort();
  const started = JSON.parse((await exchange(ipcRequest('mcp_start', { port: mcpPort }))).body);
  assert.equal(started.running, true);
  const ping = mcpRequest(mcpPort, started.token, '{"jsonrpc":"2.0","id":1,"method":"ping"}');

  const before = threads();
  const idle = await openIdle(mcpPort, 300);
  // The first ones opened are the ones idle longest: they are closed past the cap.
  await until(() => idle.slice(0, 40).every((s) => s.closedByPeer), 'the connections idle longest closed');
  assert.ok(!idle.at(-1).closedByPeer);
  assert.ok(threads() < before + 20, `${threads() - before} threads more for 300 idle connections`);

  const fresh = connect(mcpPort, '127.0.0.1');
  await new Promise((resolve) => fresh.once('connect', resolve));
  sockets.push(fresh);
  const answer = await exchange(ping, fresh);
  assert.equal(answer.status, 200, answer.body);
  assert.deepEqual(JSON.parse(answer.body), { id: 1, jsonrpc: '2.0', result: {} });
  // The bridge's commands on the command pool answer alongside.
  const exists = await exchange(ipcRequest('fs_exists', { paths: [home] }));
  assert.equal(exists.status, 200, exists.body);
});
