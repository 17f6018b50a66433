// The program under many clients at once, in browser mode, each figure measured in one run:
//   mcp_50_clients_p99_ms             50 keep-alive MCP clients, initialize then ping in a loop
//                                     for 10 s: the 99th percentile of a request's time.
//   mcp_50_clients_vs_node_http       that percentile over the one of the same clients against a
//                                     bare HTTP server of node's (a process of its own, answering
//                                     the same JSON) in the same run: how much of the figure is
//                                     the clients' own and the machine's.
//   bridge_p99_with_1000_idle_mcp_ms  1,000 idle TCP connections to the MCP port while the bridge's
//                                     commands run: their 99th percentile; a command unanswered
//                                     within 10 s fails the run.
//   page_with_1500_loris_p99_ms       1,500 half-sent headers from 127.0.0.1 while the page's
//                                     commands and page loads run: their 99th percentile.
//   page_beside_60mb_config_writes_max_ms
//                                     another client writing a 60 MB settings file, call after
//                                     call, while the page's commands and page loads run: the
//                                     longest of them (a stall of the main loop holds only the
//                                     few calls in flight, which a percentile would not show);
//                                     at least three writes end meanwhile.
// The bridge's commands are sent as the page sends them (POST /__ipc/<name> with its token and
// window headers, over a keep-alive pool of six connections like a browser's), and the page
// itself is loaded on fresh connections.

import { fork } from 'node:child_process';
import { request as httpRequest, Agent, createServer as createHttpServer } from 'node:http';
import { connect, createServer } from 'node:net';

import { crashBackend, freshHome, removeHome, startBackend } from '../../ui/e2e/support.mjs';

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))];
};

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function post(agent, port, path, headers, body, timeout = 10_000) {
  return new Promise((resolve, reject) => {
    const start = process.hrtime.bigint();
    const req = httpRequest(
      { host: '127.0.0.1', port, path, method: 'POST', agent, headers: { 'content-length': Buffer.byteLength(body), ...headers } },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (chunk) => (text += chunk));
        res.on('end', () => resolve({ status: res.statusCode, text, ms: Number(process.hrtime.bigint() - start) / 1e6 }));
      },
    );
    req.setTimeout(timeout, () => req.destroy(new Error(`${path}: no answer in ${timeout} ms`)));
    req.on('error', reject);
    req.end(body);
  });
}

function get(port, path) {
  return new Promise((resolve, reject) => {
    const start = process.hrtime.bigint();
    const req = httpRequest({ host: '127.0.0.1', port, path, agent: false }, (res) => {
      res.resume();
      res.on('end', () => resolve({ status: res.statusCode, ms: Number(process.hrtime.bigint() - start) / 1e6 }));
    });
    req.setTimeout(10_000, () => req.destroy(new Error(`${path}: no answer`)));
    req.on('error', reject);
    req.end();
  });
}

function openIdle(port, count, start) {
  const sockets = [];
  return Promise.all(
    Array.from({ length: count }, () =>
      new Promise((resolve) => {
        const socket = connect(port, '127.0.0.1', () => {
          if (start) socket.write(start);
          resolve();
        });
        socket.on('error', () => resolve());
        sockets.push(socket);
      }),
    ),
  ).then(() => sockets);
}

// The peer of the MCP clients: node's HTTP server in a process of its own, answering each
// JSON-RPC request as ours does, without a tool behind it.
if (process.argv[2] === 'peer') {
  const server = createHttpServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () => {
      const { id } = JSON.parse(body);
      const out = JSON.stringify({ jsonrpc: '2.0', id, result: {} });
      res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(out) });
      res.end(out);
    });
  });
  server.listen(0, '127.0.0.1', () => process.send(server.address().port));
} else {
  await main();
}

// 50 keep-alive clients, initialize then ping in a loop for `ms`: each request's time, added
// to `times`.
async function mcpClients(port, headers, ms, times) {
  const end = Date.now() + ms;
  await Promise.all(
    Array.from({ length: 50 }, async (_, n) => {
      const agent = new Agent({ keepAlive: true, maxSockets: 1 });
      const init = JSON.stringify({ jsonrpc: '2.0', id: 0, method: 'initialize', params: { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: `bench-${n}`, version: '1' } } });
      for (let id = 1; Date.now() < end; id++) {
        const body = id % 10 === 1 ? init : JSON.stringify({ jsonrpc: '2.0', id, method: 'ping' });
        const answer = await post(agent, port, '/mcp', headers, body);
        if (answer.status !== 200) throw new Error(`MCP answered ${answer.status}: ${answer.text}`);
        times.push(answer.ms);
      }
      agent.destroy();
    }),
  );
}

async function main() {
  const home = freshHome('bench-load');
  let backend;
  const open = [];
  try {
    const started = await startBackend(home);
    backend = started.child;
    const url = new URL(started.address);
    const port = Number(url.port);
    const token = url.hash.replace('#token=', '');
    const page = new Agent({ keepAlive: true, maxSockets: 6 });
    const bridge = (command, args) =>
      post(page, port, `/__ipc/${command}`, { 'content-type': 'application/json', 'x-uvo-token': token, 'x-uvo-window': 'main' }, JSON.stringify(args));

    // What the page does while it works: commands of both kinds, and now and then a page load;
    // `count` of them, and on while `more()` holds.
    async function pageWork(count, more = () => false) {
      const times = [];
      let unanswered = 0;
      const one = async (i) => {
        try {
          const answer = i % 25 === 0 ? await get(port, '/') : await bridge(i % 2 ? 'fs_exists' : 'core_version', i % 2 ? { paths: [home] } : {});
          if (answer.status !== 200) unanswered++;
          times.push(answer.ms);
        } catch {
          unanswered++;
        }
      };
      for (let i = 0; i < count || more(); i += 6) await Promise.all(Array.from({ length: 6 }, (_, k) => one(i + k)));
      return { p99: percentile(times, 99), max: Math.max(...times), unanswered };
    }

    const mcpPort = await freePort();
    const mcp = JSON.parse((await bridge('mcp_start', { port: mcpPort })).text);
    const auth = { 'content-type': 'application/json', accept: 'application/json, text/event-stream', authorization: `Bearer ${mcp.token}` };

    {
      // 10 s each, ours and the peer's in turns, so that a change in the machine's load meets both.
      const peer = fork(new URL(import.meta.url).pathname, ['peer']);
      try {
        const peerPort = await new Promise((resolve) => peer.once('message', resolve));
        const ours = [];
        const theirs = [];
        for (let turn = 0; turn < 4; turn++) {
          await mcpClients(mcpPort, auth, 2_500, ours);
          await mcpClients(peerPort, auth, 2_500, theirs);
        }
        const p99 = percentile(ours, 99);
        console.log(`bench: mcp_50_clients_p99_ms ${p99.toFixed(1)} ms (target <= 50)`);
        console.log(`bench: mcp_50_clients_vs_node_http ${(p99 / percentile(theirs, 99)).toFixed(2)} x (target <= 1.0)`);
      } finally {
        peer.kill();
      }
    }

    {
      open.push(...(await openIdle(mcpPort, 1000)));
      const { p99, unanswered } = await pageWork(600);
      console.log(`bench: bridge_p99_with_1000_idle_mcp_ms ${p99.toFixed(1)} ms (target <= 50)`);
      if (unanswered) throw new Error(`${unanswered} commands unanswered beside 1,000 idle MCP connections`);
      for (const socket of open.splice(0)) socket.destroy();
    }

    {
      // The slow senders renew their connections as the server closes them.
      let renewing = true;
      const loris = `GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nx-slow: `;
      const renew = (socket) =>
        socket.on('close', () => {
          if (!renewing) return;
          openIdle(port, 1, loris).then(([again]) => {
            open.push(again);
            renew(again);
          });
        });
      for (const socket of await openIdle(port, 1500, loris)) {
        open.push(socket);
        renew(socket);
      }
      const { p99, unanswered } = await pageWork(600);
      renewing = false;
      console.log(`bench: page_with_1500_loris_p99_ms ${p99.toFixed(1)} ms (target <= 50)`);
      if (unanswered) throw new Error(`${unanswered} of the page's requests unanswered beside 1,500 half-sent headers`);
    }
    {
      const writer = new Agent({ keepAlive: true, maxSockets: 1 });
      // Encoded once: the bench's own loop does not stall on it at every call.
      const body = Buffer.from(JSON.stringify({ name: 'settings.json', text: JSON.stringify({ filler: 'x'.repeat(60 << 20) }) }));
      const headers = { 'content-type': 'application/json', 'x-uvo-token': token, 'x-uvo-window': 'w-2' };
      let writes = 0;
      let failure = null;
      const writing = (async () => {
        while (writes < 3 && !failure) {
          const answer = await post(writer, port, '/__ipc/config_write', headers, body, 60_000);
          if (answer.status !== 200) failure = `config_write answered ${answer.status}: ${answer.text.slice(0, 200)}`;
          writes++;
        }
      })().catch((error) => (failure = String(error)));
      const { max, unanswered } = await pageWork(600, () => writes < 3 && !failure);
      await writing;
      writer.destroy();
      if (failure) throw new Error(failure);
      console.log(`bench: page_beside_60mb_config_writes_max_ms ${max.toFixed(1)} ms (target <= 50)`);
      if (unanswered) throw new Error(`${unanswered} of the page's requests unanswered beside large writes`);
    }
    page.destroy();
  } finally {
    for (const socket of open) socket.destroy();
    if (backend) await crashBackend(backend);
    removeHome(home);
  }
}
