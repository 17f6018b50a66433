// A language server that keeps dying, as a user meets it, against a tiny server of the test in
// Chromium and the real back end: killed from outside, it is started again by itself after 1, 2,
// 4, 8 and 16 s; killed a sixth time within three minutes it stays stopped and the window says
// so, until "Restart language servers" brings it back.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { freshHome, launchBrowser, openProject, removeHome, runAction, startBackend } from './support.mjs';

let home;
let project;
let backend;
let address;
let context;
let log;

// Answers "initialize" and notes each opened document with its own process id.
const SERVER = String.raw`
import json, os, sys
log = open(sys.argv[1], "a", buffering=1)
inp, out = sys.stdin.buffer, sys.stdout.buffer
def send(message):
    body = json.dumps(message).encode()
    out.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
    out.flush()
while True:
    length = None
    while True:
        line = inp.readline()
        if not line: sys.exit(1)
        line = line.strip()
        if not line and length is not None: break
        if line.lower().startswith(b"content-length:"): length = int(line.split(b":")[1])
    message = json.loads(inp.read(length))
    method = message.get("method")
    if method == "initialize": send({"jsonrpc": "2.0", "id": message["id"], "result": {"capabilities": {"textDocumentSync": 1}}})
    elif method == "shutdown": send({"jsonrpc": "2.0", "id": message["id"], "result": None})
    elif method == "exit": sys.exit(0)
    elif method == "textDocument/didOpen": log.write("open %d\n" % os.getpid())
`;

before(async () => {
  home = freshHome('lsprestart');
  project = join(home, 'project');
  mkdirSync(project, { recursive: true });
  writeFileSync(join(project, 'main.py'), 'print("hello")\n');
  log = join(home, 'server.log');
  const pkg = join(home, 'data', 'com.quenlow.uvorudi', 'Packages', 'fragile');
  mkdirSync(pkg, { recursive: true });
  writeFileSync(join(pkg, 'fragile.py'), SERVER);
  writeFileSync(join(pkg, '.uvo-package.json'), JSON.stringify({ id: 'fragile', version: '1', type: 'language' }));
  writeFileSync(
    join(pkg, 'package.json'),
    JSON.stringify({ name: 'fragile', servers: [{ id: 'fragile', languages: ['python'], command: ['/usr/bin/python3', join(pkg, 'fragile.py'), log] }] }),
  );
  ({ child: backend, address } = await startBackend(home));
  context = await launchBrowser(home);
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  removeHome(home);
});

// The processes that have read the open file, in order.
const opened = () =>
  existsSync(log)
    ? readFileSync(log, 'utf8')
        .split('\n')
        .filter((line) => line.startsWith('open '))
        .map((line) => Number(line.slice(5)))
    : [];

// The back end's children running the test's server.
function servers() {
  const out = execFileSync('ps', ['-o', 'pid=,args=', '--ppid', String(backend.pid)], { encoding: 'utf8' });
  return out
    .split('\n')
    .filter((line) => line.includes('fragile.py'))
    .map((line) => Number(line.trim().split(/\s+/)[0]));
}

async function until(check, what, ms) {
  const deadline = Date.now() + ms;
  while (!check()) {
    if (Date.now() > deadline) assert.fail(what);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

test('a server killed again and again is started five times, then stays stopped and says so', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await openProject(page, project);
  await page.dblclick(`.row[data-path="${join(project, 'main.py')}"]`);
  await page.waitForSelector('.cm-content >> text=hello');
  await until(() => opened().length === 1, 'the server never read the file', 60_000);

  const toast = page.locator('[data-test=toast]');
  for (const seconds of [1, 2, 4, 8, 16]) {
    const reads = opened().length;
    process.kill(opened().at(-1), 'SIGKILL');
    await toast.filter({ hasText: new RegExp(`The language server \\S*fragile stopped \\([^)]*\\); it starts again in ${seconds} s\\.`) }).waitFor({ timeout: 60_000 });
    // A fresh process reads the open file again.
    await until(() => opened().length === reads + 1, `no restart after the pause of ${seconds} s`, seconds * 1000 + 60_000);
  }

  // The sixth death within three minutes: no pause, no new process, and the window says why.
  const count = opened().length;
  process.kill(opened().at(-1), 'SIGKILL');
  await toast
    .filter({ hasText: /The language server \S*fragile stopped again after 5 restarts in three minutes \([^)]*\) and is not started again; run “Restart language servers” to try again\./ })
    .waitFor({ timeout: 60_000 });
  await page.waitForTimeout(3000);
  assert.equal(opened().length, count, 'the server was started again past the limit');
  assert.deepEqual(servers(), []);

  // The user's restart brings it back.
  await runAction(page, 'restart language', 'Restart language servers');
  await until(() => opened().length === count + 1, 'Restart language servers started no server', 60_000);
  await page.close();
});
