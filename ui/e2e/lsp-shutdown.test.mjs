// A language server's problem counts and its orderly end, as a user meets them, against a tiny
// server of the test that writes down every message it reads, beside Debian's pylsp: the
// breadcrumbs count the file's problems of both servers and open the problems tool, and
// removing the package ends the server with "shutdown", then "exit", and code 0.

import assert from 'node:assert/strict';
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

// Reads framed messages, answers "initialize" and "shutdown", publishes an error and a warning
// for every opened document, and ends with 0 only after "exit" came after "shutdown".
const SERVER = String.raw`
import json, sys
log = open(sys.argv[1], "a", buffering=1)
inp, out = sys.stdin.buffer, sys.stdout.buffer
def send(message):
    body = json.dumps(message).encode()
    out.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
    out.flush()
shut = False
while True:
    length = None
    while True:
        line = inp.readline()
        if not line:
            log.write("end of input\n")
            sys.exit(1)
        line = line.strip()
        if not line and length is not None: break
        if line.lower().startswith(b"content-length:"): length = int(line.split(b":")[1])
    message = json.loads(inp.read(length))
    method = message.get("method")
    log.write("%s\n" % method)
    if method == "initialize": send({"jsonrpc": "2.0", "id": message["id"], "result": {"capabilities": {"textDocumentSync": 1}}})
    elif method == "shutdown":
        shut = True
        send({"jsonrpc": "2.0", "id": message["id"], "result": None})
    elif method == "exit":
        code = 0 if shut else 1
        log.write("code %d\n" % code)
        sys.exit(code)
    elif method == "textDocument/didOpen":
        uri = message["params"]["textDocument"]["uri"]
        at = {"start": {"line": 0, "character": 0}, "end": {"line": 0, "character": 5}}
        send({"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics", "params": {"uri": uri, "diagnostics": [
            {"range": at, "severity": 1, "message": "logged error"},
            {"range": at, "severity": 2, "message": "logged warning"},
        ]}})
`;

before(async () => {
  home = freshHome('lspend');
  project = join(home, 'project');
  mkdirSync(project, { recursive: true });
  writeFileSync(join(project, 'main.py'), 'print(missing_name)\n');
  log = join(home, 'server.log');
  const packages = join(home, 'data', 'com.quenlow.uvorudi', 'Packages');
  const pkg = join(packages, 'logging');
  mkdirSync(pkg, { recursive: true });
  writeFileSync(join(pkg, 'server.py'), SERVER);
  writeFileSync(join(pkg, '.uvo-package.json'), JSON.stringify({ id: 'logging', version: '1', type: 'language' }));
  const pylsp = join(packages, 'pylsp');
  mkdirSync(pylsp, { recursive: true });
  writeFileSync(join(pylsp, '.uvo-package.json'), JSON.stringify({ id: 'pylsp', version: '1', type: 'language' }));
  writeFileSync(join(pylsp, 'package.json'), JSON.stringify({ name: 'pylsp', servers: [{ id: 'pylsp', languages: ['python'], command: ['pylsp'] }] }));
  writeFileSync(
    join(pkg, 'package.json'),
    JSON.stringify({ name: 'logging', servers: [{ id: 'logging', languages: ['python'], command: ['/usr/bin/python3', join(pkg, 'server.py'), log] }] }),
  );
  ({ child: backend, address } = await startBackend(home));
  context = await launchBrowser(home);
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  removeHome(home);
});

const logged = () => (existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : []);

async function until(check, what, ms = 60_000) {
  const deadline = Date.now() + ms;
  while (!check()) {
    if (Date.now() > deadline) assert.fail(`${what}; the server logged: ${logged().join(', ')}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

test('the breadcrumbs count the problems and open their tool; removing the package ends the server in order', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await openProject(page, project);
  await page.dblclick(`.row[data-path="${join(project, 'main.py')}"]`);

  // Both servers of the file count: pylsp's undefined name and the logging server's two.
  const counts = page.locator('[data-test=crumbs] [data-test=crumbs-problems]');
  const errors = counts.locator('.crumbs__count--error');
  await page.waitForFunction(() => document.querySelector('[data-test=crumbs-problems] .crumbs__count--error')?.textContent.trim() === '2', null, { timeout: 60_000 });
  assert.equal(await errors.getAttribute('aria-label'), '2 errors');
  assert.equal((await counts.locator('.crumbs__count--warning').textContent()).trim(), '1');
  assert.equal(await counts.locator('.crumbs__count--warning').getAttribute('aria-label'), '1 warning');
  assert.equal(await counts.getAttribute('title'), 'Show the problems tool');
  assert.equal(await page.locator('[data-test=problems]').count(), 0);
  await counts.click();
  await page.locator('[data-test=problems] [data-test=problem]', { hasText: 'logged warning' }).waitFor({ timeout: 60_000 });

  // Removing the package stops its server the orderly way before its folder goes.
  await runAction(page, 'packages', 'Packages…');
  const dialog = page.locator('[data-test=packages]');
  await dialog.getByRole('tab', { name: 'Installed' }).click();
  const card = dialog.locator('.card[data-package="logging"]');
  await card.getByRole('button', { name: 'Remove' }).click();
  await card.waitFor({ state: 'detached', timeout: 60_000 });
  await until(() => logged().includes('code 0'), 'the server did not end with code 0');
  const seen = logged();
  assert.deepEqual(seen.slice(-3), ['shutdown', 'exit', 'code 0']);
  assert.equal(seen.includes('end of input'), false);
  await page.keyboard.press('Escape');
  // Its problems went with it; pylsp's stay.
  await counts.locator('.crumbs__count--warning').waitFor({ state: 'detached', timeout: 60_000 });
  await page.waitForFunction(() => document.querySelector('[data-test=crumbs-problems] .crumbs__count--error')?.textContent.trim() === '1', null, { timeout: 60_000 });
  await page.close();
});
