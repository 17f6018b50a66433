// The agent panel as a user meets it, in Debian's Chromium against the real back end: a custom
// provider served by the test on 127.0.0.1 gets its key (kept in a real Secret Service of the
// test's own session bus), a question in the chat shows the provider's streamed answer piece by
// piece, and a fake agent tool on the PATH runs in the panel and answers a line typed for it.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { freshHome, launchBrowser, removeHome, runAction, startBackend, windowRestored } from './support.mjs';

let home;
let backend;
let address;
let context;
let provider;
let bus;
let keyring;
const seen = [];

// A session bus and gnome-keyring's Secret Service inside it, unlocked with a throw-away password.
async function startSecretService(dir) {
  mkdirSync(join(dir, 'run'), { recursive: true, mode: 0o700 });
  bus = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const busAddress = await new Promise((resolve) => {
    let out = '';
    bus.stdout.on('data', (chunk) => {
      out += chunk;
      if (out.includes('\n')) resolve(out.trim());
    });
  });
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: busAddress, HOME: dir, XDG_RUNTIME_DIR: join(dir, 'run'), XDG_DATA_HOME: join(dir, 'data') };
  keyring = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], { env, stdio: ['pipe', 'ignore', 'ignore'] });
  keyring.stdin.end('test-password');
  for (let i = 0; i < 100; i++) {
    const probe = spawnSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/', 'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'], { env, encoding: 'utf8' });
    if (probe.stdout.includes('boolean true')) return { DBUS_SESSION_BUS_ADDRESS: busAddress, XDG_RUNTIME_DIR: join(dir, 'run') };
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('the Secret Service did not start');
}

// An OpenAI-compatible provider: a model list for the key "sk-test", and a streamed answer cut
// inside its lines and inside a two-byte character.
function startProvider() {
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', async () => {
      seen.push({ method: req.method, url: req.url, auth: req.headers.authorization, body });
      if (req.headers.authorization !== 'Bearer sk-test') {
        res.writeHead(401, { 'content-type': 'application/json' });
        return res.end('{"error":{"message":"bad key"}}');
      }
      if (req.method === 'GET' && req.url === '/v1/models') {
        res.writeHead(200, { 'content-type': 'application/json' });
        return res.end(JSON.stringify({ data: [{ id: 'local-model', display_name: 'Local model' }] }));
      }
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      const text = Buffer.from(
        'data: {"choices":[{"delta":{"content":"Olá, "}}]}\n\n' +
          'data: {"choices":[{"delta":{"content":"mundo café"}}]}\n\ndata: [DONE]\n\n',
      );
      const cut = text.indexOf(Buffer.from('é')) + 1;
      for (const piece of [text.subarray(0, 20), text.subarray(20, cut), text.subarray(cut)]) {
        res.write(piece);
        await new Promise((r) => setTimeout(r, 150));
      }
      res.end();
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

before(async () => {
  home = freshHome('agent');
  const bin = join(home, 'bin');
  mkdirSync(bin, { recursive: true });
  writeFileSync(join(bin, 'fake-agent'), '#!/bin/sh\necho "ready $1"\nwhile read -r line; do echo "you said: $line"; done\n');
  chmodSync(join(bin, 'fake-agent'), 0o755);
  const secrets = await startSecretService(home);
  provider = await startProvider();
  ({ child: backend, address } = await startBackend(home, [], { ...secrets, PATH: `${bin}:${process.env.PATH}` }));
  context = await launchBrowser(home);
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  keyring?.kill();
  bus?.kill();
  provider?.close();
  removeHome(home);
});

test('a key for a local provider, a question, and the streamed answer', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  await runAction(page, 'AI agent panel', 'AI agent panel');
  await page.waitForSelector('[data-test=agent-panel]');

  const base = `http://127.0.0.1:${provider.address().port}/v1`;
  await page.click('[data-test=agent-custom-name]');
  await page.keyboard.type('Local');
  await page.click('[data-test=agent-custom-base]');
  await page.keyboard.type(base);
  await page.click('[data-test=agent-custom-add]');
  await page.waitForSelector('[data-test=agent-key-state] >> text=No key');

  await page.click('[data-test=agent-key]');
  await page.keyboard.type(' sk-test ');
  await page.keyboard.press('Enter');
  await page.waitForSelector('[data-test=agent-key-state] >> text=Key stored');
  await page.waitForSelector('[data-test=agent-model] option:text-is("Local model (local-model)")', { state: 'attached' });
  assert.equal(await page.inputValue('[data-test=agent-model]'), 'local-model');
  assert.equal(await page.inputValue('[data-test=agent-key]'), '');

  await page.click('[data-test=agent-prompt]');
  await page.keyboard.type('Hello?');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.agent__msg--assistant >> text=Olá, mundo café', { timeout: 15_000 });
  await page.waitForSelector('[data-test=agent-send]');
  const asked = seen.find((r) => r.method === 'POST');
  assert.equal(asked.url, '/v1/chat/completions');
  assert.equal(asked.auth, 'Bearer sk-test');
  const sent = JSON.parse(asked.body);
  assert.equal(sent.model, 'local-model');
  assert.deepEqual(sent.messages, [{ role: 'user', content: 'Hello?' }]);
  // The key never comes back to the page.
  assert.ok(!(await page.content()).includes('sk-test'));
  await page.close();
});

test('a fake agent tool runs in the panel and answers a typed line', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  await page.waitForSelector('[data-test=agent-panel]'); // the panel stays open
  await page.click('[data-test=agent-tab-tools]');
  await page.click('[data-test=agent-tool-program]');
  await page.keyboard.type('fake-agent');
  await page.click('[data-test=agent-tool-args]');
  await page.keyboard.type('--json');
  await page.keyboard.press('Enter');
  await page.waitForSelector('[data-test=agent-tool-output] >> text=ready --json');
  await page.click('[data-test=agent-tool-input]');
  await page.keyboard.type('ping');
  await page.keyboard.press('Enter');
  await page.waitForSelector('[data-test=agent-tool-output] >> text=you said: ping');
  await page.click('[data-test=agent-tool-stop]');
  await page.waitForSelector('[data-test=agent-tool-output] >> text=The tool ended (code 1).');

  await page.click('[data-test=agent-tool-program]');
  await page.fill('[data-test=agent-tool-program]', 'no-such-agent');
  await page.click('[data-test=agent-tool-start]');
  await page.waitForSelector('[data-test=agent-failure] >> text=no-such-agent');
  await page.close();
});
