// A persistent terminal on a server survives a dropped connection, in Debian's Chromium against
// the real back end and a real sshd on a loopback port: the terminal is opened in a tmux session
// from the connection's menu, the server's end of the connection is killed, the connection store
// reconnects by itself and the terminal attaches to the same session, with the same shell.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { eventually, freshHome, launchBrowser, removeHome, startBackend, windowRestored } from './support.mjs';
import { connectInPanel, serverWithUserKey, showConnections } from './sshd.mjs';

let home;
let tmuxDir;
let backend;
let address;
let context;
let server;
let userKey;

before(async () => {
  home = freshHome('terminal-ssh');
  tmuxDir = join(home, 'tmux');
  mkdirSync(tmuxDir, { recursive: true, mode: 0o700 });
  // The server's sessions keep their tmux server in the test's own folder.
  ({ server, userKey } = await serverWithUserKey(home, {
    authorize: (line) => `environment="TMUX_TMPDIR=${tmuxDir}" ${line}`,
    config: ['PermitUserEnvironment yes'],
  }));
  // The DOM renderer, so that the test reads the screen's text.
  mkdirSync(join(home, 'config', 'com.quenlow.uvorudi'), { recursive: true });
  writeFileSync(join(home, 'config', 'com.quenlow.uvorudi', 'settings.json'), '{ "terminal_renderer": "dom" }\n');
  ({ child: backend, address } = await startBackend(home));
  context = await launchBrowser(home);
});

after(async () => {
  await context?.close();
  try {
    execFileSync('tmux', ['kill-server'], { env: { ...process.env, TMUX_TMPDIR: tmuxDir }, stdio: 'ignore' });
  } catch {
    // No tmux server was left running.
  }
  backend?.kill('SIGTERM');
  await server?.stop();
  removeHome(home);
});

const user = () => process.env.USER || 'root';
const row = (name) => `.ssh-row:has(.ssh-row__name:text-is("${name}"))`;
const screenHas = (page, text, timeout = 60_000) =>
  page.waitForFunction(
    (want) => document.querySelector('.terminal-host.is-active .xterm-rows')?.textContent?.includes(want),
    text,
    { timeout },
  );
const tmuxSessions = () => {
  try {
    return execFileSync('tmux', ['list-sessions', '-F', '#{session_name} #{session_attached}'], {
      env: { ...process.env, TMUX_TMPDIR: tmuxDir },
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'ignore'],
    }).split('\n').filter(Boolean);
  } catch {
    return [];
  }
};

test('a persistent server terminal attaches to its tmux session again after the connection drops', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  const served = join(home, 'served');
  mkdirSync(served);
  await connectInPanel(page, { user: user(), port: server.port, keyPath: userKey.path, startFolder: served, name: 'box' });
  await page.waitForSelector('[data-test=project-tree] .row[data-path^="ssh://"]', { timeout: 60_000 });
  await showConnections(page);
  await page.waitForSelector(`${row('box')}[data-state=connected]`);

  // A new tmux session from the connection's menu; the shell inside keeps a variable.
  await page.click(row('box'), { button: 'right' });
  await page.click('[data-test=context-menu] >> text=Persistent terminal…');
  await page.waitForSelector('[data-test=persist-empty]');
  await page.click('[data-test=persist-name]');
  await page.keyboard.type('keep');
  await page.keyboard.press('Enter');
  await page.waitForSelector('[data-test=persistent-terminals]', { state: 'detached' });
  await page.waitForSelector('.terminal-host.is-active .xterm-helper-textarea:focus');
  await screenHas(page, '[zizuziz_');
  await page.keyboard.type('MARK=first-$((6*7)); echo set-$MARK');
  await page.keyboard.press('Enter');
  await screenHas(page, 'set-first-42');
  assert.deepEqual(tmuxSessions(), ['zizuziz_keep 1']);

  // The server's side of the connection goes: the terminal says so and waits.
  assert.ok(server.dropConnections() > 0, 'the server had a connection to drop');
  await screenHas(page, 'The connection dropped.');
  assert.deepEqual(tmuxSessions(), ['zizuziz_keep 0'], 'the session outlived the connection');

  // The store reconnects unattended; the terminal attaches to the same session and shell.
  await showConnections(page);
  await page.waitForSelector(`${row('box')}[data-state=connected]`, { timeout: 60_000 });
  await eventually(() => tmuxSessions()[0] === 'zizuziz_keep 1');
  assert.deepEqual(tmuxSessions(), ['zizuziz_keep 1']);
  await page.click('.terminal-host.is-active');
  await page.keyboard.type('echo again-$MARK');
  await page.keyboard.press('Enter');
  await screenHas(page, 'again-first-42');
  assert.equal(await page.locator('[data-test=terminal-tab]').count(), 1);
  await page.close();
});
